// The number text of a single value worked out independently of the
// program, for the number tests and the number fuzz target: the exact decimal
// expansion from the standard library, then the two roundings done on digit
// strings (16 significant digits half up, then 7 by the eighth digit alone),
// in plain or exponent form.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace jw::testing {

inline std::string reference_number_text(float x) {
    if (x == 0) return " 0";
    char buffer[200];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(static_cast<double>(x)),
                                 std::chars_format::scientific, 120);
    std::string digits(1, buffer[0]);
    const char* p = buffer + 2;
    while (*p != 'e') digits += *p++;
    int point = std::stoi(std::string(p + 1, static_cast<const char*>(written.ptr))) + 1;  // digits before the point

    auto strip = [&] {
        while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    };
    auto round_half_up = [&](std::size_t keep) {
        if (digits.size() <= keep) return;
        bool up = digits[keep] >= '5';
        digits.resize(keep);
        if (!up) return;
        int i = static_cast<int>(keep) - 1;
        while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') digits[static_cast<std::size_t>(i--)] = '0';
        if (i < 0) {
            digits.insert(digits.begin(), '1');
            digits.pop_back();
            ++point;
        } else {
            ++digits[static_cast<std::size_t>(i)];
        }
    };
    strip();
    round_half_up(16);
    strip();
    round_half_up(7);
    strip();

    int n = static_cast<int>(digits.size());
    int k = point - n;
    std::string text = x < 0 ? "-" : " ";
    if (k > 7 || k < -7 || k + n > 7) {
        int e = point - 1;
        text += digits[0];
        if (n > 1) text += "." + digits.substr(1);
        char exponent[16];
        std::snprintf(exponent, sizeof exponent, "E%c%02d", e >= 0 ? '+' : '-', std::abs(e));
        return text + exponent;
    }
    if (point <= 0) return text + "." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= n) return text + digits + std::string(static_cast<std::size_t>(point - n), '0');
    return text + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
}

}  // namespace jw::testing
