// The host side of the file layer: which Linux directory stands for each
// drive letter, the current drive and directories, and how a completed
// MS-DOS full name ("C:\WORK\PLAN.JWC") is found on the Linux file system.
//
// Drive C: is the directory jwcolor was started in, or JWCOLOR_DRIVE_C; any
// other letter X exists when JWCOLOR_DRIVE_X names a directory. A full name
// never reaches above its drive's directory.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>


namespace jw {

struct Drives {
    std::map<char, std::string> directory;       // drive letter -> host directory
    std::map<char, std::string> current_directory;      // drive letter -> "\" or "\WORK\"
    char current_drive = 'C';
};

// The drives for a process started in start_directory, with the environment
// read through getenv_fn (so that tests need not touch the real environment).
// The current directory of a drive is its top, unless start_directory lies
// below the drive's directory on a path that 8.3 names can reach again.
Drives drives_from_environment(const std::string& start_directory,
                               const std::function<const char*(const char*)>& getenv_fn);

// The current directory of a drive as "\" or "\A\B\"; nullopt when no such drive.
std::optional<std::string> current_directory_of(const Drives& drives, char drive);

// Where a completed full name lies on the host. Each component is matched
// against its host directory without regard to ASCII case, host names taken
// from UTF-8 to Shift JIS; an entry equal byte for byte wins, otherwise the
// first match in byte order. The last component that does not exist yields
// the path under which a new file is created (its completed name, in UTF-8).
// nullopt when the name has no drive letter or its letter names no drive.
struct HostPath {
    std::string path;              // empty when a new name has no UTF-8 form
    std::string directory;         // the host directory the last component lies in
    bool directory_exists = true;  // false: a directory component is missing
    bool exists = false;           // the last component names an existing entry
    // What a stat of the path says, when finding it told that already (an
    // entry looked up by its name that is no symbolic link).
    bool looked = false;
    struct stat st {};
};
std::optional<HostPath> find_host_path(const Drives& drives, const std::string& full_name);

// The longest completed full name ("C:\\...") MS-DOS accepts, in bytes.
inline constexpr std::size_t max_full_name_length = 129;

// Bytes that no component of an MS-DOS name may hold (besides controls).
constexpr bool is_excluded_name_byte(unsigned char b) {
    for (char e : "\"+,:;<=>[]|*?\\/")
        if (e != 0 && static_cast<unsigned char>(e) == b) return true;
    return false;
}

// Shift JIS comparison of names: ASCII letters without regard to case,
// double-byte characters byte for byte.
bool names_match(const std::string& a, const std::string& b);

// ---- Host paths ----
// The directory a host path names its file in: "." for a bare name, "/" for
// a file at the root.
std::string host_directory_of(const std::string& path);

// The last component of a host path.
std::string host_file_name(const std::string& path);

// The host path of a name in a directory.
std::string host_path_in(const std::string& directory, const std::string& name);

}  // namespace jw
