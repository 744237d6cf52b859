#include "drawing/selection.h"

#include <algorithm>

#include "system/answers.h"
#include "system/texts.h"

namespace jw {

namespace {

// Where the selection screen shows why the last name was refused.
constexpr int refusal_row = 9;
constexpr int refusal_column = 5;

// Blanks the refusal once it has been answered, unless the answer's own
// messages have already written over it.
void take_back_refusal(Console& console, const Text& message) {
    for (std::size_t i = 0; i < message.size(); ++i) {
        const int column = refusal_column + static_cast<int>(i);
        if (column > screen_columns ||
            console.cell(refusal_row, column).byte != static_cast<unsigned char>(message[i]))
            return;
    }
    for (std::size_t i = 0; i < message.size(); ++i)
        put_cell(console, refusal_row, refusal_column + static_cast<int>(i), ' ');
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
    begin_reading(files, 1);
    checked.header = read_header(files);
    end_reading(files);
    close_all_files(files);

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
    Text refusal;   // why the last name was refused; empty for none
    for (;;) {
        clear_screen(console);
        locate(console, 3, 5);
        print_text(console, text_select_title, true);
        locate(console, 5, 5);
        print_text(console, text_select_example, true);
        if (!refusal.empty()) {
            locate(console, refusal_row, refusal_column);
            print_text(console, refusal, false);
        }
        locate(console, 7, 5);
        const Text answer = ask_text(console, text_file_name_prompt);
        if (!refusal.empty()) take_back_refusal(console, refusal);
        refusal.clear();

        SelectedDrawing selected;
        selected.name = with_drawing_extension(answer);
        const CheckedDrawing checked = check_drawing_file(files, selected.name, NameKind::dos_name);
        if (checked.refusal == Refusal::not_cad_data) {
            refusal = text_not_cad_data;
            continue;
        }
        if (checked.refusal != Refusal::none) {
            refusal = text_unsupported_drawing;
            continue;
        }
        selected.header = checked.header;
        return selected;
    }
}

}  // namespace jw
