#include <cerrno>

#include "system/files_internal.h"
#include "system/host_errors.h"
#include "system/run_error.h"

namespace jw::file_layer {

namespace {

thread_local const Caller* running_caller = nullptr;

}  // namespace

CallerScope::CallerScope(const Caller& caller) : outermost_(running_caller == nullptr) {
    if (outermost_) running_caller = &caller;
}

CallerScope::~CallerScope() {
    if (outermost_) running_caller = nullptr;
}

void fail(int error_number) {
    if (running_caller) raise_error(error_number, running_caller->file, running_caller->line);
    raise_error(error_number);
}

// ---------------------------------------------------------------------------
// Host failures and the error numbers they become.
//
// Every errno that an open, a creation, a read, a write, a cut, an fsync or a
// rename can give is sorted into one kind here; the kind, with the call and
// the file's mode, decides the error number (open_error, create_error,
// transfer_error below).
//
//   errno                                   kind            open r/w/b   create w/b  transfer
//   ENOENT                                  missing         53/(create)  76          75
//   ENOTDIR, ELOOP                          no_directory    76           76          75
//   EACCES, EPERM, EISDIR                   refused         75           75          75
//   EROFS, ETXTBSY, EBUSY, EAGAIN,
//   EDEADLK, ENOLCK                         conflict        70           70          70
//   ENOSPC, EDQUOT, EFBIG, EMLINK           full            53/67/75     67          61
//   EIO                                     device_error    57           57          57
//   ENOTCONN, ESTALE, ECONNABORTED,
//   ECONNRESET, ETIMEDOUT, ENETDOWN,
//   ENETUNREACH, EHOSTDOWN, EHOSTUNREACH    gone            71           71          71
//   ESPIPE, EOVERFLOW                       bad_position    53/67/75     67/75       63 (byte access)
//   EMFILE, ENFILE, ENOMEM and the rest     other           53/67/75     67/75       75
//
// "gone" is a file system that went away under the file: a share whose
// connection was lost or whose server forgot the file (a FUSE mount whose
// daemon died, NFS's stale handles), which the drive-not-ready error says.
//
// On a host character device every failed or shortened transfer is 57, but
// for a position the device refuses in byte access (63).
// ---------------------------------------------------------------------------
namespace {

struct ErrnoKind {
    int code;
    HostFailure kind;
};

constexpr ErrnoKind errno_kinds[] = {
    {ENOENT, HostFailure::missing},        {ENOTDIR, HostFailure::no_directory},
    {ELOOP, HostFailure::no_directory},    {EACCES, HostFailure::refused},
    {EPERM, HostFailure::refused},         {EISDIR, HostFailure::refused},
    {EROFS, HostFailure::conflict},        {ETXTBSY, HostFailure::conflict},
    {EBUSY, HostFailure::conflict},        {EAGAIN, HostFailure::conflict},
    {EWOULDBLOCK, HostFailure::conflict},  {EDEADLK, HostFailure::conflict},
    {ENOLCK, HostFailure::conflict},       {ENOSPC, HostFailure::full},
    {EDQUOT, HostFailure::full},           {EFBIG, HostFailure::full},
    {EMLINK, HostFailure::full},           {EIO, HostFailure::device_error},
    {ESPIPE, HostFailure::bad_position},   {EOVERFLOW, HostFailure::bad_position},
    {EMFILE, HostFailure::other},          {ENFILE, HostFailure::other},
    {ENOMEM, HostFailure::other},          {ENOTCONN, HostFailure::gone},
    {ESTALE, HostFailure::gone},           {ECONNABORTED, HostFailure::gone},
    {ECONNRESET, HostFailure::gone},       {ETIMEDOUT, HostFailure::gone},
    {ENETDOWN, HostFailure::gone},         {ENETUNREACH, HostFailure::gone},
    {EHOSTDOWN, HostFailure::gone},        {EHOSTUNREACH, HostFailure::gone},
};

}  // namespace

HostFailure failure_of(int code) {
    for (const auto& entry : errno_kinds)
        if (entry.code == code) return entry.kind;
    return HostFailure::other;
}

// The open of an existing file (or of a missing one for reading).
int open_error(FileMode mode, HostFailure failure) {
    switch (failure) {
        case HostFailure::no_directory: return 76;
        case HostFailure::refused: return 75;
        case HostFailure::conflict: return 70;
        case HostFailure::device_error: return 57;
        case HostFailure::gone: return 71;
        default: break;
    }
    switch (mode) {
        case FileMode::reading: return 53;
        case FileMode::writing: return 67;
        case FileMode::byte_access: return 75;
    }
    return 75;
}

// The creation of a file that does not exist yet.
int create_error(FileMode mode, HostFailure failure) {
    switch (failure) {
        case HostFailure::missing:
        case HostFailure::no_directory: return 76;
        case HostFailure::refused: return 75;
        case HostFailure::conflict: return 70;
        case HostFailure::full: return 67;  // no room for another entry
        case HostFailure::device_error: return 57;
        case HostFailure::gone: return 71;
        default: break;
    }
    return mode == FileMode::writing ? 67 : 75;
}

// A read, write, cut, fsync or rename of an open file.
int transfer_error(const OpenFile& file, HostFailure failure) {
    if (failure == HostFailure::bad_position && file.mode == FileMode::byte_access) return 63;
    if (file.kind != FileKind::disk_file) return 57;
    switch (failure) {
        case HostFailure::full: return 61;
        case HostFailure::conflict: return 70;
        case HostFailure::device_error: return 57;
        case HostFailure::gone: return 71;
        default: return 75;
    }
}

}  // namespace jw::file_layer

namespace jw {

bool is_lost_file_system(int code) { return file_layer::failure_of(code) == file_layer::HostFailure::gone; }

}  // namespace jw

namespace jw::file_layer {

bool is_access_refusal(HostFailure failure) {
    return failure == HostFailure::refused || failure == HostFailure::conflict;
}

}  // namespace jw::file_layer

namespace jw {

int host_open_error(int host_errno, FileMode mode) {
    return file_layer::open_error(mode, file_layer::failure_of(host_errno));
}

int host_create_error(int host_errno, FileMode mode) {
    return file_layer::create_error(mode, file_layer::failure_of(host_errno));
}

int host_transfer_error(int host_errno) {
    OpenFile disk_file;
    disk_file.kind = FileKind::disk_file;
    disk_file.mode = FileMode::writing;
    return file_layer::transfer_error(disk_file, file_layer::failure_of(host_errno));
}

}  // namespace jw
