#include "system/numbers.h"

#include <cmath>
#include <cstdlib>

#include "system/run_error.h"

// Placeholder until the exact number rules land.
namespace jw {
Number add_numbers(Number a, Number b) { return a + b; }
Comparison compare_numbers(Number a, Number b) { return a < b ? Comparison::less : a > b ? Comparison::greater : Comparison::equal; }
std::int16_t round_to_integer(Wide x) { double r = std::nearbyint(x); if (r < -32768 || r > 32767) raise_error(6); return static_cast<std::int16_t>(r); }
std::int32_t round_to_long(Wide x) { double r = std::nearbyint(x); if (r < -2147483648.0 || r > 2147483647.0) raise_error(6); return static_cast<std::int32_t>(r); }
Number narrow_to_number(Wide w) { return static_cast<Number>(w); }
Text number_text(Number x) { long v = std::lround(x); return (v < 0 ? "" : " ") + std::to_string(v); }
Wide text_to_number(const Text& t) { return std::strtod(t.c_str(), nullptr); }
Text repeat_text(int n, const Text& t) { Text r; for (int i = 0; i < n; ++i) r += t.substr(0, 1); return r; }
Text char_text(int code) { return Text(1, static_cast<char>(code)); }
Text left_text(const Text& t, int n) { return t.substr(0, n); }
Text right_text(const Text& t, int n) { return static_cast<int>(t.size()) <= n ? t : t.substr(t.size() - n); }
Text mid_text(const Text& t, int start, int n) { return static_cast<std::size_t>(start) > t.size() ? Text() : t.substr(start - 1, n); }
int text_length(const Text& t) { return static_cast<int>(t.size()); }
Text join_texts(const Text& a, const Text& b) { return a + b; }
bool texts_equal(const Text& a, const Text& b) { return a == b; }
}  // namespace jw
