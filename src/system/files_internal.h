// What the parts of the file layer share and nothing else uses: the host
// failures and the error numbers they become, the caller whose operation is
// running, and the handling of host files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "system/files.h"

namespace jw::file_layer {

inline constexpr int lowest_number = 1;
inline constexpr int highest_number = 255;

// ---- The caller ----
// A public file operation names its caller for as long as it runs, so that
// every error it raises carries the caller's site: a missing drawing and a
// missing COLOR.DAT are reported from the places that opened them. An
// operation called from inside another keeps the outer caller.
class CallerScope {
public:
    explicit CallerScope(const Caller& caller);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

private:
    bool outermost_;
};

// Raises the error at the site of the running operation's caller.
[[noreturn]] void fail(int error_number);

// ---- Host failures (files_errors.cpp) ----
enum class HostFailure { missing, no_directory, refused, conflict, full, device_error, bad_position, gone, other };

HostFailure failure_of(int code);
int open_error(FileMode mode, HostFailure failure);     // the open of an existing file
int create_error(FileMode mode, HostFailure failure);   // the creation of a missing one
int transfer_error(const OpenFile& file, HostFailure failure);  // a read, write, cut, sync or rename
bool is_access_refusal(HostFailure failure);

// ---- Names (files_names.cpp) ----
// The device a name such as "KYBD:" names, or null.
const char* device_of(const Text& name);

// ---- Host files (files_open.cpp) ----
int open_retrying(const char* path, int flags, mode_t mode = 0);
// The process id in a hidden name of ours, `prefix` + PID + "-" + digits,
// or 0 when the name is no such name.
pid_t owner_in_name(const char* name, const char* prefix);
void release_host_file(OpenFile& file);
// Raises the error of a failed write; a full disk (61) closes the file first.
[[noreturn]] void write_failed(FileTable& files, int number, int error_number);
// Writes n bytes at the current position (offset < 0) or at offset; 0 or the
// error number. written counts the bytes the host took.
int write_all(const OpenFile& file, const unsigned char* data, std::size_t n, std::int64_t offset,
              std::size_t& written);
int flush_buffer(OpenFile& file);

// Closes a file that has left the table; 0 or the error number.
int close_file(OpenFile& file);
// Syncs a directory's entries to the disk, as far as the host lets it.
void sync_directory(const std::string& directory);

OpenFile& file_numbered(FileTable& files, int number);

OpenFile& selected_file(FileTable& files);

}  // namespace jw::file_layer
