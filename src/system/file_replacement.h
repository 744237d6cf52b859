// A file written whole before it takes the place of another: the new bytes
// go into a temporary file beside the target, which becomes the target in
// one rename once it is complete, so that a failure or a kill leaves either
// the old file or the new one, never half of one. Where the file system
// allows it the temporary has no name at all until it is whole (a killed
// run leaves nothing behind); elsewhere it is a hidden name beside the
// target that is removed again on a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace jw {

enum class Durability {
    synced,       // the bytes are on the disk before the rename (fsync)
    page_cache,   // the bytes may still be in memory when the rename is done
};

class FileReplacement {
public:
    // Opens the temporary beside `path` with the mode (less the umask);
    // raises RunError with the file layer's creation error when it cannot.
    FileReplacement(const std::string& path, mode_t mode, Durability durability);
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    // Without commit(): the temporary goes, the target stays as it was.
    ~FileReplacement();

    // Appends n bytes (RunError with the transfer error when the host
    // refuses them). Parts are written in one call each, as they come.
    void write(const char* data, std::size_t n);
    // Appends the parts, in their order, in as few calls as the host takes.
    struct Part {
        const char* data;
        std::size_t size;
    };
    void write(const Part* parts, std::size_t count);

    // Syncs (for Durability::synced) and gives the file the target's name.
    void commit();

private:
    std::string path_, temporary_;
    int fd_ = -1;
    bool named_ = false;   // the temporary has a name (it must go on failure)
    Durability durability_;
};

}  // namespace jw
