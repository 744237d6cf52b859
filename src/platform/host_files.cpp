#include "platform/host_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/sjis.h"

namespace jw {

namespace {

bool is_separator(unsigned char b) { return b == '\\' || b == '/'; }

std::optional<std::string> real_path(const std::string& path) {
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The components of the part of a full name behind "X:", split at "\" and
// "/" that are single bytes (a trail byte may be 0x5C). Empty parts are kept.
std::vector<std::string> split_components(const std::string& rest) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        auto b = static_cast<unsigned char>(rest[i]);
        if (is_lead_byte(b) && i + 1 < rest.size()) {
            parts.back() += rest.substr(i, 2);
            ++i;
        } else if (is_separator(b)) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(b);
        }
    }
    return parts;
}

// True when a host name (already in Shift JIS) is a component the name
// completion keeps as it is, but for the case of its letters.
bool is_plain_component(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    std::size_t before = 0, after = 0;
    bool dot = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto b = static_cast<unsigned char>(name[i]);
        std::size_t width = 1;
        if (is_lead_byte(b)) {
            if (i + 1 >= name.size()) return false;
            width = 2;
            ++i;
        } else if (b < 0x20 || is_excluded_name_byte(b)) {
            return false;
        } else if (b == '.') {
            if (dot) return false;
            dot = true;
            continue;
        }
        (dot ? after : before) += width;
    }
    return before <= 8 && after <= 3 && !(dot && after == 0);
}

std::string upper_name(const std::string& name) {
    std::string out = name;
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto b = static_cast<unsigned char>(out[i]);
        if (is_lead_byte(b)) {
            ++i;
        } else {
            out[i] = static_cast<char>(ascii_upper(b));
        }
    }
    return out;
}

// True when a component is the same bytes in UTF-8, so that the host entry
// of that name, where there is one, is the only one equal to it byte for byte.
bool is_plain_ascii(const std::string& component) {
    if (component.empty() || component == "." || component == "..") return false;
    for (char c : component)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The entry of a host directory that a completed component names, or nullopt.
// `listed` is set when the directory was shown to be one: it could be listed,
// or an entry was found in it.
// `looked` is set, with `st`, when the entry was looked up by its name and
// is no symbolic link: what a stat of it says.
std::optional<std::string> find_entry(const std::string& directory, const std::string& component, bool& listed,
                                      bool* looked = nullptr, struct stat* found = nullptr) {
    listed = false;
    // An entry equal to the component byte for byte wins: where the
    // component is plain ASCII, looking it up by name finds that entry
    // without listing the directory.
    struct stat st {};
    if (is_plain_ascii(component) && lstat((directory + "/" + component).c_str(), &st) == 0) {
        listed = true;
        if (looked && found && !S_ISLNK(st.st_mode)) {
            *looked = true;
            *found = st;
        }
        return component;
    }
    DIR* dir = opendir(directory.c_str());
    if (!dir) {
        // A directory that cannot be listed can still be entered by the
        // component's own name.
        auto utf8 = sjis_to_utf8(component);
        if (!utf8) return std::nullopt;
        if (lstat((directory + "/" + *utf8).c_str(), &st) == 0) {
            listed = true;
            return *utf8;
        }
        return std::nullopt;
    }
    listed = true;
    std::optional<std::string> exact;
    std::vector<std::string> others;
    while (dirent* entry = readdir(dir)) {
        std::string host_name = entry->d_name;
        if (host_name == "." || host_name == "..") continue;
        // A name that is no UTF-8 but Shift JIS (copied from a DOS disk)
        // is matched by its own bytes.
        auto sjis = utf8_to_sjis(host_name);
        if (!sjis && sjis_to_utf8(host_name)) sjis = host_name;
        if (!sjis) continue;
        if (*sjis == component) {
            if (!exact || host_name < *exact) exact = host_name;
        } else if (names_match(*sjis, component)) {
            others.push_back(host_name);
        }
    }
    closedir(dir);
    if (exact) return exact;
    if (others.empty()) return std::nullopt;
    return *std::min_element(others.begin(), others.end());
}

// The current directory of one drive for a process whose working directory
// is working (a resolved path).
std::string current_directory_for(const Drives& drives, char letter, const std::string& drive_directory,
                           const std::optional<std::string>& working) {
    const std::string top = "\\";
    if (!working) return top;
    std::string prefix = drive_directory == "/" ? "/" : drive_directory + "/";
    if (*working == drive_directory || working->compare(0, prefix.size(), prefix) != 0) return top;
    std::string relative = working->substr(prefix.size());
    std::string current = "\\";
    std::size_t from = 0;
    while (from <= relative.size()) {
        std::size_t slash = relative.find('/', from);
        if (slash == std::string::npos) slash = relative.size();
        auto sjis = utf8_to_sjis(relative.substr(from, slash - from));
        if (!sjis || !is_plain_component(*sjis)) return top;
        current += upper_name(*sjis) + "\\";
        from = slash + 1;
    }
    // Room must be left for an 8.3 name behind it.
    if (2 + current.size() + 12 > max_full_name_length) return top;
    // The name must lead back to the same directory, not to a sibling that
    // differs only in case.
    auto found = find_host_path(drives, std::string(1, letter) + ":" + current);
    auto resolved = found && found->directory_exists && found->exists ? real_path(found->path) : std::nullopt;
    if (!resolved || *resolved != *working) return top;
    return current;
}

}  // namespace

bool names_match(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (is_lead_byte(x)) {
            if (x != y || i + 1 >= a.size() || a[i + 1] != b[i + 1]) return false;
            ++i;
        } else if (ascii_upper(x) != ascii_upper(y)) {
            return false;
        }
    }
    return true;
}

Drives drives_from_environment(const std::string& start_directory,
                               const std::function<const char*(const char*)>& getenv_fn) {
    Drives drives;
    // The start directory resolved once: it is drive C's directory too,
    // unless the environment names another.
    const auto working = real_path(start_directory);
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        std::string variable = std::string("JWCOLOR_DRIVE_") + letter;
        const char* value = getenv_fn ? getenv_fn(variable.c_str()) : nullptr;
        std::string directory;
        if (value && *value) {
            directory = value;
            if (directory[0] != '/') directory = start_directory + "/" + directory;
            if (!is_directory(directory)) directory.clear();
        }
        if (directory.empty() && letter == 'C') directory = start_directory;
        if (directory.empty()) continue;
        const auto resolved = directory == start_directory ? working : real_path(directory);
        if (!resolved || !is_directory(*resolved)) continue;
        drives.directory[letter] = *resolved;
    }
    for (const auto& [letter, directory] : drives.directory) {
        drives.current_directory[letter] = "\\";
        drives.current_directory[letter] = current_directory_for(drives, letter, directory, working);
    }
    drives.current_drive = 'C';
    return drives;
}

std::string host_directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string host_file_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string host_path_in(const std::string& directory, const std::string& name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::optional<std::string> current_directory_of(const Drives& drives, char drive) {
    if (drives.directory.find(drive) == drives.directory.end()) return std::nullopt;
    auto it = drives.current_directory.find(drive);
    if (it == drives.current_directory.end()) return std::string("\\");
    return it->second;
}

std::optional<HostPath> find_host_path(const Drives& drives, const std::string& full_name) {
    if (full_name.size() < 2 || full_name[1] != ':') return std::nullopt;
    auto drive = drives.directory.find(full_name[0]);
    if (drive == drives.directory.end()) return std::nullopt;
    std::vector<std::string> parts = split_components(full_name.substr(2));
    // The first part is the empty one before the leading "\"; the last part
    // is the file, or empty when the name ends in "\".
    HostPath result;
    std::string directory = drive->second;
    std::size_t first = parts.front().empty() ? 1 : 0;
    bool listed = false;
    for (std::size_t i = first; i + 1 < parts.size(); ++i) {
        if (parts[i].empty()) continue;
        auto entry = find_entry(directory, parts[i], listed);
        if (!entry) {
            result.directory = directory;
            result.directory_exists = false;
            return result;
        }
        directory = (directory == "/" ? "" : directory) + "/" + *entry;
    }
    result.directory = directory;
    const std::string& last = parts.size() > first ? parts.back() : std::string();
    // The last component is looked up first: where the lookup shows the
    // directory to be one, it need not be looked at again.
    std::optional<std::string> entry;
    listed = false;
    if (!last.empty()) entry = find_entry(directory, last, listed, &result.looked, &result.st);
    if (!listed && !is_directory(directory)) {
        result.directory_exists = false;
        return result;
    }
    if (last.empty()) {
        result.path = directory;
        result.exists = true;
        return result;
    }
    std::string base = directory == "/" ? "" : directory;
    if (entry) {
        result.path = base + "/" + *entry;
        result.exists = true;
        return result;
    }
    // A new file: its completed name, never a name that could leave the
    // directory.
    auto utf8 = sjis_to_utf8(last);
    if (utf8 && *utf8 != "." && *utf8 != ".." && utf8->find('/') == std::string::npos) result.path = base + "/" + *utf8;
    return result;
}

}  // namespace jw
