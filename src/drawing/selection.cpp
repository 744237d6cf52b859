#include "drawing/selection.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "drawing/conversion_journal.h"
#include "system/answers.h"
#include "system/file_items.h"
#include "system/items.h"
#include "system/texts.h"

namespace jw {

namespace {

// A drawing that is refused is named on the next selection screen, from row
// 9 at column 5, until the next answer: one row of the notice on each screen
// row, each short enough to end before the screen's edge.
constexpr int notice_row = 9;
constexpr int notice_column = 5;
using Notice = std::vector<Text>;

void show_notice(Console& console, const Notice& notice) {
    for (std::size_t k = 0; k < notice.size(); ++k) {
        locate(console, notice_row + static_cast<int>(k), notice_column);
        print_text(console, notice[k], false);
    }
}

// Blanks the notice once it has been answered, unless the answer's own
// messages have already written over it.
void take_back_notice(Console& console, const Notice& notice) {
    const auto each_cell = [&](auto&& act) {
        for (std::size_t k = 0; k < notice.size(); ++k)
            for (std::size_t i = 0; i < notice[k].size(); ++i)
                if (!act(notice_row + static_cast<int>(k), notice_column + static_cast<int>(i), notice[k][i])) return false;
        return true;
    };
    const bool intact = each_cell([&](int row, int column, char byte) {
        return row <= screen_rows && column <= screen_columns &&
               console.cell(row, column).byte == static_cast<unsigned char>(byte);
    });
    if (!intact) return;
    each_cell([&](int row, int column, char) {
        put_cell(console, row, column, ' ');
        return true;
    });
}

// The signature, the count line and the length of the file, read through
// byte access without writing.
struct RawLook {
    RawStart raw;
    std::int64_t length = 0;
};

RawLook look_at_raw_start(FileTable& files, const Text& name, NameKind kind) {
    open_drawing_to_look(files, name, kind, 1);
    RawLook look;
    look.length = file_length(files, 1);
    Text first_bytes(static_cast<std::size_t>(std::min<std::int64_t>(look.length, raw_start_length)), ' ');
    if (!first_bytes.empty()) get_byte(files, 1, first_bytes);
    look.raw = inspect_raw_start(first_bytes);
    close_all_files(files);
    return look;
}

// The bytes of file number 1, open for byte access, from its start as the
// sequential reading of a disk file gives them: up to the end of the file or
// to an end mark (0x1A), which ends the data for good.
class DrawingBytes final : public ByteSource {
public:
    DrawingBytes(FileTable& files, std::int64_t length) : files_(files), length_(length) {}

    int read_char() override {
        if (!more_) return end_of_data;
        if (index_ == block_.size()) {
            const std::int64_t start = start_ + static_cast<std::int64_t>(block_.size());
            if (start >= length_) {
                more_ = false;
                return end_of_data;
            }
            block_.assign(static_cast<std::size_t>(std::min<std::int64_t>(length_ - start, block_size)), ' ');
            get_byte(files_, 1, start + 1, block_);
            start_ = start;
            index_ = 0;
            mark_ = std::min(block_.find('\x1A'), block_.size());
        }
        const auto byte = static_cast<unsigned char>(block_[index_++]);
        if (byte == 0x1A) {
            --index_;
            more_ = false;
            return end_of_data;
        }
        return byte;
    }
    void unread_char() override {
        if (index_ > 0) --index_;
    }
    bool is_disk_file() const override { return true; }
    // The bytes of the block in hand that read_char gives next, short of an
    // end mark.
    std::string_view in_hand() const {
        if (!more_ || index_ >= mark_) return {};
        return std::string_view(block_).substr(index_, mark_ - index_);
    }
    void pass_over(std::size_t n) { index_ += n; }

    // The first n bytes of the file when the block in hand holds them.
    bool holds_start(std::size_t n) const { return start_ == 0 && block_.size() >= n; }
    Text start(std::size_t n) const { return block_.substr(0, n); }

private:
    static constexpr std::int64_t block_size = 512;
    FileTable& files_;
    std::int64_t length_;
    Text block_;
    std::int64_t start_ = 0;   // 0-based offset of the block
    std::size_t index_ = 0;
    std::size_t mark_ = 0;   // where the block's first end mark lies, or its size
    bool more_ = true;
};

// What the tag check and the guard say of a header read; `look` gives the
// raw start when the tag lets the guard look at it.
template <typename Look>
CheckedDrawing judged(const DrawingHeader& header, bool interrupted, Look&& look) {
    CheckedDrawing checked;
    checked.header = header;
    if (interrupted) {
        checked.refusal = Refusal::interrupted;
        return checked;
    }
    if (!texts_equal(checked.header.tag, "jw_cad")) {
        checked.refusal = Refusal::not_cad_data;
        return checked;
    }
    const RawLook raw_look = look();
    checked.raw = raw_look.raw;
    checked.length = raw_look.length;
    if (raw_look.raw.extended_header) checked.header.first_position = extended_header_size;
    checked.refusal = guard_refusal(checked.header, raw_look.raw, raw_look.length);
    return checked;
}

}  // namespace

CheckedDrawing check_drawing_file(FileTable& files, const Text& name, NameKind kind) {
    open_drawing(files, name, kind, 1, FileMode::reading);
    const bool interrupted = conversion_interrupted(host_path_of(files, 1));
    begin_reading(files, 1);
    const DrawingHeader header = read_header(files);
    end_reading(files);
    close_all_files(files);
    return judged(header, interrupted, [&] { return look_at_raw_start(files, name, kind); });
}

CheckedDrawing check_open_drawing(FileTable& files, bool look_for_journal) {
    const bool interrupted = look_for_journal && conversion_interrupted(host_path_of(files, 1));
    // A mapped window holds the length the opening found.
    const OpenFile& file = files.open.at(1);
    const std::int64_t length = file.window.mappable ? static_cast<std::int64_t>(file.window.known_size)
                                                      : file_length(files, 1);
    DrawingBytes bytes(files, length);
    const Text item1 = file_items::read_text_item(bytes);
    const Number item2 = file_items::read_number_item(bytes);
    return judged(header_from_items(item1, item2), interrupted, [&] {
        RawLook look;
        look.length = length;
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(length, raw_start_length));
        // Mostly in the block the header's items were read from.
        Text first_bytes;
        if (bytes.holds_start(n)) {
            first_bytes = bytes.start(n);
        } else {
            first_bytes.assign(n, ' ');
            get_byte(files, 1, 1, first_bytes);
        }
        look.raw = inspect_raw_start(first_bytes);
        return look;
    });
}

CheckedDrawing interrupted_check(const DrawingHeader& header) {
    return judged(header, true, [] { return RawLook{}; });
}

Text with_drawing_extension(const Text& name) {
    const Text extension = right_text(name, 4);
    if (texts_equal(extension, ".jwc") || texts_equal(extension, ".JWC")) return name;
    return join_texts(name, ".jwc");
}

SelectedDrawing select_drawing_file(Console& console, FileTable& files) {
    Notice notice;   // why the drawing named last was refused, or empty
    for (;;) {
        clear_screen(console);
        locate(console, 3, 5);
        print_text(console, text_select_title, true);
        locate(console, 5, 5);
        print_text(console, text_select_example, true);
        show_notice(console, notice);
        locate(console, 7, 5);
        const Text answer = ask_text(console, text_file_name_prompt);
        if (!notice.empty()) take_back_notice(console, notice);
        notice.clear();

        SelectedDrawing selected;
        selected.name = with_drawing_extension(answer);
        const CheckedDrawing checked = check_drawing_file(files, selected.name, NameKind::dos_name);
        if (checked.refusal == Refusal::interrupted) {
            // Finished or undone from its journal, never converted again.
            notice = {text_conversion_interrupted, text_conversion_interrupted_how};
            continue;
        }
        if (checked.refusal == Refusal::not_cad_data) {
            notice = {text_not_cad_data};
            continue;
        }
        if (checked.refusal != Refusal::none) {
            notice = {text_unsupported_drawing};
            continue;
        }
        selected.header = checked.header;
        return selected;
    }
}

}  // namespace jw
