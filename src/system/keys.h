// The PC-9801 key bytes the Console reads, as the key decoder makes them and
// the answer editor takes them. A special key arrives as 0xFF then its code,
// a function key as 0x80 then its code; every other key is its own byte (a
// double-byte character its two Shift JIS bytes).
#pragma once

#include <string>

namespace jw::keys {

// The prefixes of the two-byte keys.
inline constexpr int special = 0xFF;
inline constexpr int function = 0x80;

// Special-key codes (after `special`); all but HELP are also single control
// bytes that the editor takes the same way.
inline constexpr int help = 0x01;  // counts as to_end
inline constexpr int home = 0x0B;  // HOME/CLR, Ctrl-K
inline constexpr int ins = 0x12;   // INS, Ctrl-R
inline constexpr int del = 0x7F;
inline constexpr int roll_up = 0x18;
inline constexpr int roll_down = 0x19;
inline constexpr int right = 0x1C;
inline constexpr int left = 0x1D;
inline constexpr int up = 0x1E;
inline constexpr int down = 0x1F;

// Single bytes.
inline constexpr int break_key = 0x03;     // Ctrl-C
inline constexpr int word_back = 0x02;     // Ctrl-B
inline constexpr int erase_to_end = 0x05;  // Ctrl-E
inline constexpr int word_forward = 0x06;  // Ctrl-F
inline constexpr int bell = 0x07;          // Ctrl-G
inline constexpr int bs = 0x08;            // BS, Ctrl-H
inline constexpr int tab = 0x09;           // TAB, Ctrl-I
inline constexpr int ctrl_j = 0x0A;
inline constexpr int ctrl_l = 0x0C;
inline constexpr int ret = 0x0D;
inline constexpr int to_end = 0x0E;        // Ctrl-N
inline constexpr int key_labels = 0x14;    // Ctrl-T
inline constexpr int erase_answer = 0x15;  // Ctrl-U
inline constexpr int esc = 0x1B;

// Function-key codes (after `function`): F1-F10, then SHIFT+F1-SHIFT+F10.
inline constexpr int f1 = 0x20;
inline constexpr int shift_f1 = 0x2A;
inline constexpr int shift_f3 = 0x2C;
inline constexpr int shift_f10 = 0x33;

// The bytes of a whole key press.
inline std::string special_key(int code) { return {static_cast<char>(special), static_cast<char>(code)}; }
inline std::string function_key(int n) { return {static_cast<char>(function), static_cast<char>(f1 + n - 1)}; }
inline std::string shift_function_key(int n) {
    return {static_cast<char>(function), static_cast<char>(shift_f1 + n - 1)};
}

}  // namespace jw::keys
