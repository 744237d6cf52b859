#include "settings/conversion_table.h"

#include "system/prompt_lines.h"
#include "system/answers.h"
#include "system/texts.h"

namespace jw {

ConversionTable identity_table() {
    ConversionTable table;
    for (int k = 1; k <= 6; ++k) table.target[static_cast<std::size_t>(k - 1)] = char_text(k);
    return table;
}

namespace {

// The source colour an answer names by its exact bytes "1" to "6", or 0.
int source_of(const Text& answer) {
    for (int code = 1; code <= 6; ++code)
        if (texts_equal(answer, Text(1, static_cast<char>('0' + code)))) return code;
    return 0;
}

// The target number when it is exactly one of 1 to 6, or 0.
int target_number_of(Number answer) {
    for (int code = 1; code <= 6; ++code)
        if (compare_numbers(answer, static_cast<Number>(code)) == Comparison::equal) return code;
    return 0;
}

// The code the code list holds in the given place, as a one-byte text.
Text code_from_list(DataList& data, int place) {
    restore_data(data, code_list_line);
    Text code_text;
    for (int k = 1; k <= 6; ++k) {
        Text item = read_data_text(data);
        if (k == place) code_text = item;
    }
    return char_text(round_to_integer(text_to_number(code_text)));
}

}  // namespace

void run_conversion_dialog(Console& console, DataList& data, ConversionTable& table) {
    for (;;) {
        clear_prompt_lines(console);
        locate(console, first_prompt_row, prompt_column);
        const Text source_answer = ask_text(console, text_which_colour);
        if (is_leave_answer(source_answer)) return;
        const int source = source_of(source_answer);
        if (source == 0) continue;
        locate(console, second_prompt_row, prompt_column);
        const int target = target_number_of(ask_number(console, text_to_which_colour));
        if (target == 0) continue;
        table.target[static_cast<std::size_t>(source - 1)] = code_from_list(data, target);
    }
}

}  // namespace jw
