// File items from arbitrary bytes, through a byte source in memory and
// through the real file layer (a file opened for reading), and typed answers
// converted into one text or one number. Items fail only with the numbers of
// the item and number rules; a typed answer never fails, it asks again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "fuzz_check.h"
#include "platform/host_files.h"
#include "system/files.h"
#include "system/items.h"
#include "system/run_error.h"

namespace {

using fuzz::shown;

// Bytes in memory; checks that a byte is given back at most once between two
// takes, and never before the first.
struct MemorySource final : jw::ByteSource {
    explicit MemorySource(std::string b, bool disk) : bytes(std::move(b)), disk_file(disk) {}
    int read_char() override {
        given_back = false;
        ++takes;
        FUZZ_CHECK(takes <= bytes.size() * 4 + 64, "the item reading does not come to an end");
        if (at >= bytes.size()) {
            past_end = true;
            return end_of_data;
        }
        past_end = false;
        return static_cast<unsigned char>(bytes[at++]);
    }
    void unread_char() override {
        FUZZ_CHECK(!given_back, "a byte given back twice: " + shown(bytes));
        FUZZ_CHECK(takes > 0, "a byte given back before any was taken");
        given_back = true;
        if (!past_end) --at;
    }
    bool is_disk_file() const override { return disk_file; }
    std::string bytes;
    bool disk_file;
    std::size_t at = 0;
    std::size_t takes = 0;
    bool given_back = false;
    bool past_end = false;
};

// Reads items of the kinds the selector bits name until the source is used
// up (62). Returns the items read.
template <typename Source>
std::vector<std::string> read_items(Source& source, unsigned selector, const std::string& bytes) {
    std::vector<std::string> items;
    for (int i = 0; i < 64; ++i) {
        bool number = (selector >> (i % 8)) & 1u;
        try {
            if (number) {
                float n = jw::read_number_item(source);
                items.push_back(std::to_string(n));
            } else {
                jw::Text t = jw::read_text_item(source);
                FUZZ_CHECK(t.size() <= static_cast<std::size_t>(jw::max_text_length), shown(bytes));
                FUZZ_CHECK(t.find('\0') == std::string::npos, "a NUL byte kept in a text item: " + shown(bytes));
                items.push_back(t);
            }
        } catch (const jw::RunError& e) {
            FUZZ_CHECK(fuzz::one_of(e.error_number, number ? std::initializer_list<int>{62, 5, 2, 6, 13, 14}
                                                           : std::initializer_list<int>{62, 5, 14}),
                       shown(bytes) + " item " + std::to_string(i) + " raised " + std::to_string(e.error_number));
            if (e.error_number == 62) return items;
            // Other errors stop the program; the reading would not go on.
            return items;
        }
    }
    return items;
}

void check_memory(const std::string& bytes, unsigned selector, bool disk) {
    MemorySource source(bytes, disk);
    read_items(source, selector, bytes);
}

// The same bytes through a real file: what the file layer hands out must give
// the same items as the bytes up to the first 0x1A.
std::string directory;

void check_file(const std::string& bytes, unsigned selector) {
    std::string path = directory + "/ITEMS.TXT";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0, "cannot write the scratch file");
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "short write");
    ::close(fd);

    jw::FileTable files;
    files.drives.directory['C'] = directory;
    files.drives.current_directory['C'] = "\\";
    std::vector<std::string> through_file;
    try {
        jw::open_file(files, "ITEMS.TXT", 1, jw::FileMode::reading);
        jw::begin_reading(files, 1);
        jw::SelectedFile source(files);
        through_file = read_items(source, selector, bytes);
        jw::end_reading(files);
    } catch (const jw::RunError& e) {
        jw::close_all_files(files);
        fuzz::fail(__FILE__, __LINE__, "the file layer failed", std::to_string(e.error_number));
    }
    jw::close_all_files(files);
    FUZZ_CHECK(files.open.empty(), "a file stayed open");

    MemorySource memory(bytes.substr(0, bytes.find('\x1A')), true);
    auto in_memory = read_items(memory, selector, bytes);
    FUZZ_CHECK(through_file == in_memory, "the file layer hands out other bytes: " + shown(bytes));
}

void check_answer(const std::string& line) {
    for (auto kind : {jw::ItemKind::text, jw::ItemKind::number}) {
        jw::AnswerConversion c;
        try {
            c = jw::convert_answer(line, {kind});
        } catch (const jw::RunError& e) {
            fuzz::fail(__FILE__, __LINE__, "a typed answer raised an error", shown(line) + " " + std::to_string(e.error_number));
        }
        if (c.ask_again) {
            FUZZ_CHECK(fuzz::one_of(c.error_number, {0, 2, 6, 13, 14}), shown(line) + " " + std::to_string(c.error_number));
        } else {
            FUZZ_CHECK(c.error_number == 0 && c.values.size() == 1, shown(line));
            if (kind == jw::ItemKind::text) FUZZ_CHECK(c.values[0].text.size() <= line.size(), shown(line));
        }
    }
    for (std::size_t from = 0; from <= line.size(); from += 1 + line.size() / 4) {
        auto scanned = jw::scan_text_item(line, from);
        FUZZ_CHECK(scanned.next >= from && scanned.next <= line.size(), shown(line));
        FUZZ_CHECK(scanned.item.size() <= line.size() - from, shown(line));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory = fuzz::scratch_directory("items");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t mode = in.byte();
    unsigned selector = in.byte();
    std::string bytes = in.rest();
    switch (mode % 4) {
        case 0: check_memory(bytes, selector, true); break;
        case 1: check_memory(bytes, selector, false); break;
        case 2: check_file(bytes, selector); break;
        default: check_answer(bytes); break;
    }
    return 0;
}
