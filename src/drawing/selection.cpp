#include "drawing/selection.h"

#include <algorithm>
#include <utility>

#include "drawing/conversion_journal.h"
#include "system/answers.h"
#include "system/texts.h"

namespace jw {

namespace {

// A drawing that is refused is named on the next selection screen, at row 9
// from column 5, until the next answer.
constexpr int notice_row = 9;
constexpr int notice_column = 5;

// The cell where byte i of a notice lies: the console goes on at the start
// of the next row when a row is full.
std::pair<int, int> notice_cell(std::size_t i) {
    const int offset = notice_column - 1 + static_cast<int>(i);
    return {notice_row + offset / screen_columns, offset % screen_columns + 1};
}

// Blanks the notice once it has been answered, unless the answer's own
// messages have already written over it.
void take_back_notice(Console& console, const Text& notice) {
    for (std::size_t i = 0; i < notice.size(); ++i) {
        const auto [row, column] = notice_cell(i);
        if (row > screen_rows || console.cell(row, column).byte != static_cast<unsigned char>(notice[i])) return;
    }
    for (std::size_t i = 0; i < notice.size(); ++i) {
        const auto [row, column] = notice_cell(i);
        put_cell(console, row, column, ' ');
    }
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

}  // namespace

CheckedDrawing check_drawing_file(FileTable& files, const Text& name, NameKind kind) {
    CheckedDrawing checked;
    open_drawing(files, name, kind, 1, FileMode::reading);
    const bool interrupted = conversion_interrupted(host_path_of(files, 1));
    begin_reading(files, 1);
    checked.header = read_header(files);
    end_reading(files);
    close_all_files(files);

    if (interrupted) {
        checked.refusal = Refusal::interrupted;
        return checked;
    }

    if (!texts_equal(checked.header.tag, "jw_cad")) {
        checked.refusal = Refusal::not_cad_data;
        return checked;
    }
    const RawLook look = look_at_raw_start(files, name, kind);
    checked.raw = look.raw;
    checked.length = look.length;
    if (look.raw.extended_header) checked.header.first_position = extended_header_size;
    checked.refusal = guard_refusal(checked.header, look.raw, look.length);
    return checked;
}

Text with_drawing_extension(const Text& name) {
    const Text extension = right_text(name, 4);
    if (texts_equal(extension, ".jwc") || texts_equal(extension, ".JWC")) return name;
    return join_texts(name, ".jwc");
}

SelectedDrawing select_drawing_file(Console& console, FileTable& files) {
    Text notice;   // why the drawing named last was refused, or empty
    for (;;) {
        clear_screen(console);
        locate(console, 3, 5);
        print_text(console, text_select_title, true);
        locate(console, 5, 5);
        print_text(console, text_select_example, true);
        if (!notice.empty()) {
            locate(console, notice_row, notice_column);
            print_text(console, notice, false);
        }
        locate(console, 7, 5);
        const Text answer = ask_text(console, text_file_name_prompt);
        if (!notice.empty()) take_back_notice(console, notice);
        notice.clear();

        SelectedDrawing selected;
        selected.name = with_drawing_extension(answer);
        const CheckedDrawing checked = check_drawing_file(files, selected.name, NameKind::dos_name);
        if (checked.refusal == Refusal::interrupted) {
            // Finished or undone from its journal, never converted again.
            notice = text_conversion_interrupted;
            continue;
        }
        if (checked.refusal == Refusal::not_cad_data) {
            notice = text_not_cad_data;
            continue;
        }
        if (checked.refusal != Refusal::none) {
            notice = text_unsupported_drawing;
            continue;
        }
        selected.header = checked.header;
        return selected;
    }
}

}  // namespace jw
