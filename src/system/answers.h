// Typed answers: a prompt, an answer typed and edited on the text screen and
// ended by Return, and its conversion into one text or one number. A rejected
// answer is asked again; it never stops the program. Ctrl-C throws
// BreakRequest with the cursor behind the answer.
#pragma once

#include "system/console.h"
#include "system/keys.h"
#include "system/numbers.h"

namespace jw {

inline constexpr int max_answer_length = 255;

Text ask_text(Console& console, const Text& prompt);
Number ask_number(Console& console, const Text& prompt);

// The answer editor alone: reads keys from the console's host until Return
// and returns the answer (the line end after it is the caller's). The answer
// starts at the cursor. While a key is awaited the cursor is shown at the edit
// position (insert_cursor in insert mode); on Return it stays on that cell,
// hidden. The break key leaves the cursor behind the answer and throws
// BreakRequest.
Text edit_answer(Console& console);

}  // namespace jw
