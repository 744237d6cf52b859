// Byte access through the file layer against a model of the file: gets and
// puts of one to three bytes anywhere (around the window boundaries of a
// large file too, and beyond its end), reopening, and the file cut short or
// lengthened by another process. A get returns the file's bytes (0x00 beyond
// its end); a put lands exactly where it is aimed; failures are RunErrors
// with the layer's numbers, never a crash.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fuzz_check.h"
#include "system/file_window.h"
#include "system/files.h"
#include "system/run_error.h"

namespace {

std::string directory;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The target writes files of up to two windows many times a second.
    directory = fuzz::file_scratch_directory("files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // The file: small, or a little off one or two windows.
    std::uint8_t shape = in.byte();
    std::size_t length = shape % 3 == 0 ? in.byte() * 16u
                         : shape % 3 == 1 ? jw::window_size - 64 + in.byte()
                                          : 2 * jw::window_size - 128 + in.byte();
    std::string model(length, '\0');
    for (std::size_t i = 0; i < length; ++i) model[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    const std::string path = directory + "/DRAW.JWC";
    fuzz::write_all(path, model);

    jw::FileTable files;
    files.drives.directory['C'] = directory;
    files.drives.current_directory['C'] = "\\";
    auto open = [&] { jw::open_file(files, "DRAW.JWC", 1, jw::FileMode::byte_access); };
    try {
        open();
    } catch (const jw::RunError& e) {
        fuzz::fail(__FILE__, __LINE__, "open failed", std::to_string(e.error_number));
    }

    // Positions near the interesting places: the start, the end, a window edge.
    auto position = [&]() -> std::int64_t {
        std::uint8_t where = in.byte();
        std::int64_t delta = static_cast<std::int8_t>(in.byte());
        std::int64_t base = where % 4 == 0 ? 1
                            : where % 4 == 1 ? static_cast<std::int64_t>(model.size())
                            : where % 4 == 2 ? static_cast<std::int64_t>(jw::window_size)
                                             : static_cast<std::int64_t>(2 * jw::window_size);
        return base + delta;
    };

    bool changed_outside = false;   // the file was cut or lengthened under the layer
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        std::uint8_t op = in.byte();
        try {
            switch (op % 6) {
                case 0:
                case 1: {
                    std::int64_t p = position();
                    jw::Text buffer(1 + op / 6 % 3, ' ');
                    jw::get_byte(files, p, buffer);
                    FUZZ_CHECK(p >= 1, "a get below position 1 did not fail");
                    for (std::size_t k = 0; k < buffer.size(); ++k) {
                        std::size_t at = static_cast<std::size_t>(p - 1) + k;
                        char want = at < model.size() ? model[at] : '\0';
                        FUZZ_CHECK(buffer[k] == want, "get at " + std::to_string(at) + " gave " +
                                                          std::to_string(static_cast<unsigned char>(buffer[k])) +
                                                          " instead of " +
                                                          std::to_string(static_cast<unsigned char>(want)));
                    }
                    break;
                }
                case 2:
                case 3: {
                    std::int64_t p = position();
                    jw::Text buffer = in.bytes(1 + op / 6 % 3);
                    if (buffer.empty()) buffer = "\x01";
                    jw::put_byte(files, p, buffer);
                    FUZZ_CHECK(p >= 1, "a put below position 1 did not fail");
                    std::size_t at = static_cast<std::size_t>(p - 1);
                    if (model.size() < at + buffer.size()) model.resize(at + buffer.size(), '\0');
                    model.replace(at, buffer.size(), buffer);
                    break;
                }
                case 4:
                    jw::close_all_files(files);
                    open();
                    break;
                default: {
                    // Another process cuts the file short or lengthens it.
                    std::size_t to = model.size() / 2 + in.byte() * 8u;
                    FUZZ_CHECK(::truncate(path.c_str(), static_cast<off_t>(to)) == 0, "truncate failed");
                    model.resize(to, '\0');
                    changed_outside = true;
                    FUZZ_CHECK(jw::file_length(files, 1) == static_cast<std::int64_t>(model.size()),
                               "the length does not follow the file");
                    break;
                }
            }
        } catch (const jw::RunError& e) {
            FUZZ_CHECK(e.error_number == 63 || (changed_outside && fuzz::one_of(e.error_number, {57, 61, 70, 75})),
                       "raised " + std::to_string(e.error_number) + " at step " + std::to_string(step));
            if (e.error_number != 63) {
                try {
                    jw::close_all_files(files);
                } catch (const jw::RunError& again) {
                    // The close may report bytes lost to the cut as well.
                    FUZZ_CHECK(again.error_number == 75, "the close raised " + std::to_string(again.error_number));
                }
                return 0;
            }
        }
    }
    try {
        jw::close_all_files(files);
    } catch (const jw::RunError& e) {
        // A put into the part of the last page that another process cut off
        // is reported at the close.
        FUZZ_CHECK(changed_outside && e.error_number == 75, "the close raised " + std::to_string(e.error_number));
        jw::close_all_files(files);
        return 0;
    }
    std::string on_disk = fuzz::read_all(path);
    FUZZ_CHECK(on_disk.size() == model.size(), "the file holds " + std::to_string(on_disk.size()) + " bytes, not " +
                                                   std::to_string(model.size()));
    FUZZ_CHECK(on_disk == model, "the file's bytes differ from what was put");
    return 0;
}
