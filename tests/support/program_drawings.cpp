/*
 * Builds drawings byte by byte and reports where their colour bytes lie, so a test can compare a
 * converted file with exact offsets. It also gives a test a temporary directory that stands for a
 * drive, set up on construction and removed on destruction. The builder and the offset function
 * share one record layout, so a change to a record size or colour position must be made in both.
 */
#include "support/program_drawings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/host_files.h"

namespace jw::test {

std::string build_short_drawing(const ShortDrawing& d) {
    std::string bytes = d.item1_start;
    // Padding only lengthens: an item of 135 bytes or more stays whole and pushes the count text
    // further back.
    if (bytes.size() < 135) bytes.append(135 - bytes.size(), 'x');
    bytes += d.count_text + "," + d.circle_text + "\r\n";
    if (bytes.size() > d.records_at) throw std::logic_error("header longer than the records' offset");
    bytes.append(d.records_at - bytes.size(), ' ');
    unsigned filler = 0;
    auto record = [&](std::size_t size, std::size_t colour_at, int colour) {
        for (std::size_t i = 0; i < size; ++i) {
            // The filler steps by 7 modulo 256 and also advances over colour bytes, so
            // neighbouring bytes differ and a record's filler doesn't depend on its colour.
            bytes += static_cast<char>(i == colour_at ? colour : static_cast<int>(filler % 256));
            filler += 7;
        }
    };
    for (int colour : d.line_colours) record(22, 17, colour);
    for (int colour : d.circle_colours) record(32, 27, colour);
    return bytes;
}

// With two lines and one circle the offsets are records_at + 17, + 39 and + 71 (44 bytes of lines,
// then 27).
std::vector<std::size_t> colour_offsets(const ShortDrawing& d) {
    std::vector<std::size_t> offsets;
    for (std::size_t k = 0; k < d.line_colours.size(); ++k) offsets.push_back(d.records_at + 22 * k + 17);
    const std::size_t circles_at = d.records_at + 22 * d.line_colours.size();
    for (std::size_t k = 0; k < d.circle_colours.size(); ++k) offsets.push_back(circles_at + 32 * k + 27);
    return offsets;
}

TempDrive::TempDrive() {
    std::string pattern = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/jwcolor-drive-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    directory = pattern;
    // The lookup finds no variable, so settings in the tester's environment can't redirect the
    // drives.
    files.drives = drives_from_environment(directory, [](const char*) -> const char* { return nullptr; });
}

TempDrive::~TempDrive() {
    close_all_files(files);
    // The whole tree: tests make directories on the drive too (pictures,
    // subdirectories of a walk).
    std::error_code ignored;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(directory, ignored);
}

void TempDrive::write(const std::string& name, const std::string& content) const {
    std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that can't be opened reads as an empty string; exists() tells a missing file from an
// empty one.
std::string TempDrive::read(const std::string& name) const {
    std::ifstream in(directory + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True for directories as well as files.
bool TempDrive::exists(const std::string& name) const {
    struct stat st {};
    return stat((directory + "/" + name).c_str(), &st) == 0;
}

}  // namespace jw::test
