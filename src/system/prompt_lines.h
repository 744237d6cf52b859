// The two prompt lines under the main screen: row 20 and row 22 from column
// 10, where every question, the palette and the running counts appear.
#pragma once

#include "system/console.h"

namespace jw {

inline constexpr int first_prompt_row = 20;
inline constexpr int second_prompt_row = 22;
inline constexpr int prompt_column = 10;

// Writes 70 blanks from column 10 of row 20 and of row 22, each with a line
// end, in the current colour; the cursor ends at row 23, column 1.
void clear_prompt_lines(Console& console);

// The answer to a dialog's first question that leaves the dialog: e or E.
bool is_leave_answer(const Text& answer);

}  // namespace jw
