/*
 * Wipes both prompt rows by overwriting columns 10 to 79, short of column 80, and recognises the
 * one-letter answer that leaves a dialog.
 */
#include "system/prompt_lines.h"

namespace jw {

void clear_prompt_lines(Console& console) {
    const Text blanks = repeat_text(70, " ");
    locate(console, first_prompt_row, prompt_column);
    print_text(console, blanks, true);
    locate(console, second_prompt_row, prompt_column);
    print_text(console, blanks, true);
}

bool is_leave_answer(const Text& answer) { return texts_equal(answer, "e") || texts_equal(answer, "E"); }

}  // namespace jw
