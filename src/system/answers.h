// Typed answers: a prompt, an answer typed and edited on the text screen and
// ended by Return, and its conversion into one text or one number. A rejected
// answer is asked again; it never stops the program. Ctrl-C throws
// BreakRequest with the cursor behind the answer.
#pragma once

#include "system/console.h"
#include "system/numbers.h"

namespace jw {

// Keyboard codes the editor knows (special keys arrive as 0xFF then the code).
namespace keys {
inline constexpr int special = 0xFF;
inline constexpr int function = 0x80;
inline constexpr int help = 0x01;       // after 0xFF
inline constexpr int break_key = 0x03;
inline constexpr int home = 0x0B;
inline constexpr int to_end = 0x0E;
inline constexpr int ret = 0x0D;
inline constexpr int right = 0x1C;
inline constexpr int left = 0x1D;
inline constexpr int up = 0x1E;
inline constexpr int down = 0x1F;
inline constexpr int roll_up = 0x18;
inline constexpr int roll_down = 0x19;
inline constexpr int ins = 0x12;
inline constexpr int del = 0x7F;
inline constexpr int esc = 0x1B;
inline constexpr int bs = 0x08;
inline constexpr int tab = 0x09;
}  // namespace keys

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
