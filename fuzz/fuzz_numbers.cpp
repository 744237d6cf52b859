// Number reading and narrowing, rounding to whole numbers, the number text of
// any single value, and the text operations with arbitrary counts. Nothing
// may crash; the only failures are RunErrors with the numbers each operation
// is allowed to raise.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cctype>
#include <limits>

#include "fuzz_check.h"
#include "support/reference_number_text.h"
#include "system/numbers.h"
#include "system/run_error.h"

namespace {

using fuzz::shown;
using jw::testing::reference_number_text;

// A plain decimal form ([sign] digits [. digits] [E|D [sign] digits]) read
// here by the C library, which rounds to nearest as number reading must.
// Returns false when the text is not of that simple form.
bool reference_reading(const std::string& t, double& value, bool& overflow) {
    std::size_t i = 0;
    // Collects the text in the spelling strtod accepts, so a D exponent can be handed over as an
    // e.
    std::string c;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) c += t[i++];
    std::size_t whole = 0, fraction = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) c += t[i++], ++whole;
    if (i < t.size() && t[i] == '.') {
        c += t[i++];
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) c += t[i++], ++fraction;
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and the
    // empty text do not. Beyond 40 digits the text is left unjudged.
    if (whole + fraction == 0 || whole + fraction > 40) return false;
    long exponent = 0;
    if (i < t.size() && (t[i] == 'E' || t[i] == 'e' || t[i] == 'D' || t[i] == 'd')) {
        std::string e = "e";
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) e += t[i++];
        std::size_t exponent_digits = 0;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) e += t[i++], ++exponent_digits;
        // Three digits keep the exponent within 999, so strtol cannot overflow.
        if (exponent_digits == 0 || exponent_digits > 3) return false;
        c += e;
        exponent = std::strtol(e.c_str() + 1, nullptr, 10);
    }
    // Anything left over, even a trailing space, means the text is not of the simple form.
    if (i != t.size()) return false;
    value = std::strtod(c.c_str(), nullptr);
    // The second test matters for a zero mantissa, which strtod reads as 0 whatever the exponent:
    // "0E500" gives 500 - 0 > 400 and counts as overflow, while "0.00E402" gives exactly 400 and
    // does not.
    overflow = std::isinf(value) || exponent - static_cast<long>(fraction) > 400;
    // Results in the double's subnormal range are left out: "too small" is 0 there.
    if (!overflow && value != 0 && std::fabs(value) < 1e-300) return false;
    // A text such as 1E-400, which strtod already turns into 0, still gets here and is expected to
    // read as 0; 1E-305 does not.
    return true;
}

// Zero of either sign or a normal finite float. NaN, the infinities and subnormals are refused,
// both as operands and as results.
bool is_plain_number(float x) { return std::isfinite(x) && (x == 0 || std::fabs(x) >= std::numeric_limits<float>::min()); }

// The number text: sign position, then digits with at most one point, or a
// mantissa and "E+nn"/"E-nn"; at most 7 significant digits.
void check_number_text(float x) {
    jw::Text t;
    try {
        t = jw::number_text(x);
    } catch (const jw::RunError& e) {
        fuzz::fail(__FILE__, __LINE__, "number_text raised", std::to_string(e.error_number));
    }
    std::string what = "x=" + std::to_string(x) + " text=" + shown(t);
    FUZZ_CHECK(t == reference_number_text(x), what + " should be " + shown(reference_number_text(x)));
    // The shortest text is a sign place and one digit. The longest is sign, seven digits, point
    // and a four-character exponent, as in "-1.234567E+10": 1 + 8 + 4 = 13.
    FUZZ_CHECK(t.size() >= 2 && t.size() <= 13, what);
    // Negative zero takes the blank, not the minus.
    FUZZ_CHECK(t[0] == (std::signbit(x) && x != 0 ? '-' : ' '), what);
    int digits = 0, points = 0;
    // Starts behind the sign place; the loop leaves i at the E, or at the end when there is no
    // exponent, and the exponent check goes on from there.
    std::size_t i = 1;
    for (; i < t.size() && t[i] != 'E'; ++i) {
        if (t[i] == '.') ++points;
        else if (t[i] >= '0' && t[i] <= '9') ++digits;
        else fuzz::fail(__FILE__, __LINE__, "stray character in number text", what);
    }
    FUZZ_CHECK(points <= 1 && digits >= 1 && digits <= 7, what);
    if (i < t.size()) {
        FUZZ_CHECK(t.size() - i == 4 && (t[i + 1] == '+' || t[i + 1] == '-') &&
                       std::isdigit(static_cast<unsigned char>(t[i + 2])) &&
                       std::isdigit(static_cast<unsigned char>(t[i + 3])),
                   what);
    }
    // Read back, it lies within half a unit of the seventh digit.
    double back = 0;
    try {
        back = jw::text_to_number(t);
    } catch (const jw::RunError& e) {
        fuzz::fail(__FILE__, __LINE__, "number text does not read back", what);
    }
    // Half a unit of the seventh digit weighs most just above a power of ten: 0.0000005 on
    // 1.000000 is 5e-7 of the value, and 6e-7 leaves a little room. For zero the tolerance is 0,
    // so it must read back exactly.
    double tolerance = std::fabs(static_cast<double>(x)) * 6e-7;
    FUZZ_CHECK(std::fabs(back - static_cast<double>(x)) <= tolerance, what + " back=" + std::to_string(back));
}

void check_reading(const std::string& t) {
    double w = 0;
    try {
        w = jw::text_to_number(t);
    } catch (const jw::RunError& e) {
        FUZZ_CHECK(fuzz::one_of(e.error_number, {2, 6, 13, 14}), shown(t) + " raised " + std::to_string(e.error_number));
        double expected = 0;
        bool overflow = false;
        // A text the reference can read may be refused only for overflow, with 6; the other three
        // numbers are left to texts outside the simple form.
        if (reference_reading(t, expected, overflow))
            FUZZ_CHECK(overflow && e.error_number == 6, shown(t) + " raised " + std::to_string(e.error_number));
        return;
    }
    FUZZ_CHECK(std::isfinite(w), shown(t));
    double expected = 0;
    bool overflow = false;
    if (reference_reading(t, expected, overflow)) {
        FUZZ_CHECK(!overflow, shown(t) + " should be error 6");
        // Compared exactly, without tolerance, since both sides round to the nearest double.
        FUZZ_CHECK(w == expected, shown(t) + " read as " + std::to_string(w) + ", should be " + std::to_string(expected));
    }
    // Plain digits up to 15 of them read exactly.
    if (!t.empty() && t.size() <= 15 && t.find_first_not_of("0123456789") == std::string::npos)
        FUZZ_CHECK(w == std::stod(t), shown(t));
    try {
        float n = jw::narrow_to_number(w);
        FUZZ_CHECK(is_plain_number(n), shown(t) + " narrowed to a non-number");
        // 6e-8 lies just above 2^-24, the largest relative error of rounding to a float. The added
        // 1.2e-38 covers values below the smallest normal float, about 1.18e-38, which cannot stay
        // as they are because a subnormal result is refused above.
        FUZZ_CHECK(std::fabs(static_cast<double>(n) - w) <= std::fabs(w) * 6e-8 + 1.2e-38, shown(t));
        check_number_text(n);
    } catch (const jw::RunError& e) {
        FUZZ_CHECK(e.error_number == 6, shown(t) + " narrowing raised " + std::to_string(e.error_number));
        // 3.4e38 is slightly below the largest float, about 3.4028e38, so either outcome is
        // accepted in the narrow band between them.
        FUZZ_CHECK(std::fabs(w) >= 3.4e38, shown(t) + " narrowing refused a number in range");
    }
    try {
        std::int16_t r = jw::round_to_integer(w);
        FUZZ_CHECK(std::fabs(r - w) <= 0.5, shown(t));
        // 2.5 must give 2 and 3.5 must give 4.
        if (std::fabs(r - w) == 0.5) FUZZ_CHECK(r % 2 == 0, shown(t) + " tie not to even");
    } catch (const jw::RunError& e) {
        FUZZ_CHECK(e.error_number == 6, shown(t));
        // The limits differ because ties go to even: 32767.5 would become 32768, which does not
        // fit, while -32768.5 becomes -32768, which does.
        FUZZ_CHECK(w >= 32767.5 || w < -32768.5, shown(t) + " rounding refused a whole number in range");
    }
    try {
        std::int32_t r = jw::round_to_long(w);
        FUZZ_CHECK(std::fabs(static_cast<double>(r) - w) <= 0.5, shown(t));
    } catch (const jw::RunError& e) {
        FUZZ_CHECK(e.error_number == 6, shown(t));
        FUZZ_CHECK(w >= 2147483647.5 || w < -2147483648.5, shown(t) + " long rounding refused a value in range");
    }
}

void check_arithmetic(float a, float b) {
    if (!is_plain_number(a) || !is_plain_number(b)) return;
    try {
        float s = jw::add_numbers(a, b);
        // Two normal floats close to each other can differ by a subnormal amount; such a result
        // must not come back.
        FUZZ_CHECK(is_plain_number(s), std::to_string(a) + " + " + std::to_string(b));
    } catch (const jw::RunError& e) {
        FUZZ_CHECK(e.error_number == 6, "add raised " + std::to_string(e.error_number));
        FUZZ_CHECK(!std::isfinite(a + b) || std::fabs(static_cast<double>(a) + b) >= 3.4e38, "add refused a sum in range");
    }
    jw::Comparison c = jw::compare_numbers(a, b);
    // Testing both equivalences also pins the third outcome: for a > b the result may be neither
    // less nor equal.
    FUZZ_CHECK((c == jw::Comparison::less) == (a < b) && (c == jw::Comparison::equal) == (a == b), "comparison");
}

void check_text_operations(fuzz::Input& in) {
    std::string t = in.piece();
    // Multiples of 4 from -512 to 508, so counts are negative, zero, or often longer than the
    // text.
    int n = static_cast<std::int8_t>(in.byte()) * 4;
    int start = static_cast<std::int8_t>(in.byte());
    // Each operation fails with 5 exactly when its arguments are out of range.
    auto guard = [&](bool bad_arguments, auto&& operation, const char* name) {
        try {
            operation();
            FUZZ_CHECK(!bad_arguments, std::string(name) + " accepted bad arguments");
        } catch (const jw::RunError& e) {
            FUZZ_CHECK(e.error_number == 5 && bad_arguments,
                       std::string(name) + " raised " + std::to_string(e.error_number) + " n=" +
                           std::to_string(n) + " start=" + std::to_string(start) + " t=" + shown(t));
        }
    };
    guard(n < 0, [&] { FUZZ_CHECK(jw::left_text(t, n) == t.substr(0, static_cast<std::size_t>(n)), "left_text"); },
          "left_text");
    guard(n < 0, [&] {
        auto r = jw::right_text(t, n);
        // Length and ending together determine the result completely.
        FUZZ_CHECK(r.size() == std::min<std::size_t>(t.size(), static_cast<std::size_t>(n)) && t.ends_with(r),
                   "right_text");
    }, "right_text");
    guard(n < 0 || start < 1, [&] {
        auto r = jw::mid_text(t, start, n);
        // Positions count from 1. A start past the end gives an empty text and is tested first,
        // because substr would throw there: with three characters, start 5 would ask for position
        // 4.
        FUZZ_CHECK(static_cast<std::size_t>(start) > t.size() ? r.empty()
                                                              : r == t.substr(static_cast<std::size_t>(start) - 1,
                                                                              static_cast<std::size_t>(n)),
                   "mid_text");
    }, "mid_text");
    guard(n < 0 || t.empty(), [&] {
        auto r = jw::repeat_text(n, t);
        // A text opening with a lead byte repeats a two-byte character, unless that byte stands
        // alone. Only the length is checked.
        std::size_t width = t.size() >= 2 && jw::is_lead_byte(static_cast<unsigned char>(t[0])) ? 2 : 1;
        FUZZ_CHECK(r.size() == width * static_cast<std::size_t>(n), "repeat_text length");
    }, "repeat_text");
    guard(false, [&] {
        // start + 128 runs from 0 to 255, so each code is valid and no error is allowed.
        auto r = jw::char_text(start + 128);
        FUZZ_CHECK(r.size() == 1 && static_cast<unsigned char>(r[0]) == start + 128, "char_text");
    }, "char_text");
    // The mask gives 0 to 252 even for a negative n, so big ends at or just below the maximum and
    // a short t can fall on either side of it. A join of exactly the maximum length must succeed.
    std::string big(static_cast<std::size_t>(jw::max_text_length - (n & 0xFF)), 'x');
    guard(big.size() + t.size() > static_cast<std::size_t>(jw::max_text_length), [&] {
        FUZZ_CHECK(jw::join_texts(big, t) == big + t, "join_texts");
    }, "join_texts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // The first byte picks the group of checks; the remaining bytes are its material.
    switch (in.byte() % 3) {
        case 0:
            check_reading(in.rest());
            break;
        case 1: {
            // Any bit pattern can arise here, NaN and infinity included, hence the filter before
            // the number text; check_arithmetic filters for itself.
            float a = std::bit_cast<float>(in.u32());
            float b = std::bit_cast<float>(in.u32());
            if (is_plain_number(a)) check_number_text(a);
            check_arithmetic(a, b);
            break;
        }
        default:
            check_text_operations(in);
            break;
    }
    return 0;
}
