// Small drawings laid out as the program reads them, and a temporary drive
// for tests that drive the file layer directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "system/files.h"

namespace jw::test {

// Item 1 (tag and filler up to byte 135, then the count text), a comma, the
// circle count, CR LF, padding up to the records, then line records of 22
// bytes (colour at their 18th byte) and circle records of 32 bytes (colour at
// their 28th byte). The other record bytes run through every value, 1 to 6
// included, so that a stray write shows.
struct ShortDrawing {
    std::string item1_start = "jw_cad";   // padded with 'x' to 135 bytes
    std::string count_text = "0";
    std::string circle_text = "0";
    std::vector<int> line_colours;
    std::vector<int> circle_colours;
    std::size_t records_at = 2389;         // 0-based offset of the first record
};
std::string build_short_drawing(const ShortDrawing& drawing);

// The 0-based offsets of the colour bytes of a ShortDrawing.
std::vector<std::size_t> colour_offsets(const ShortDrawing& drawing);

// A temporary directory as drive C, with a file table on it.
struct TempDrive {
    TempDrive();
    ~TempDrive();
    TempDrive(const TempDrive&) = delete;
    TempDrive& operator=(const TempDrive&) = delete;
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    bool exists(const std::string& name) const;
    std::string directory;
    FileTable files;
};

}  // namespace jw::test
