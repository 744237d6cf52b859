#include "system/numbers.h"

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <system_error>

#include "system/run_error.h"

namespace jw {

// ---------------------------------------------------------------------------
// Numbers

Number add_numbers(Number a, Number b) {
    // Single-precision addition on this machine rounds to nearest, ties to
    // even, which is the rule for every sum.
    Number sum = a + b;
    if (std::isinf(sum) || std::isnan(sum)) raise_error(err::overflow);
    if (std::fabs(sum) < FLT_MIN) return 0.0f;  // no subnormals, and no -0
    return sum;
}

Comparison compare_numbers(Number a, Number b) {
    if (a < b) return Comparison::less;
    if (a > b) return Comparison::greater;
    return Comparison::equal;  // +0 and -0 land here as well
}

namespace {

// The nearest whole number, a half going to the even one. Independent of
// the floating-point environment's rounding mode.
double round_half_even(Wide x) {
    double below = std::floor(x);
    double fraction = x - below;  // exact for every finite double
    if (fraction > 0.5) return below + 1;
    if (fraction < 0.5) return below;
    return std::fmod(below, 2.0) == 0 ? below : below + 1;
}

}  // namespace

std::int16_t round_to_integer(Wide x) {
    double r = round_half_even(x);
    if (!(r >= -32768.0 && r <= 32767.0)) raise_error(err::overflow);
    return static_cast<std::int16_t>(r);
}

std::int32_t round_to_long(Wide x) {
    double r = round_half_even(x);
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) raise_error(err::overflow);
    return static_cast<std::int32_t>(r);
}

Number narrow_to_number(Wide w) {
    // Halfway between the largest single-precision value and 2^128: from here
    // on the rounded result would be 2^128, beyond the format.
    constexpr double overflow_limit = 0x1.ffffffp127;
    if (!(std::fabs(w) < overflow_limit)) raise_error(err::overflow);
    Number n = static_cast<Number>(w);
    if (std::fabs(n) < FLT_MIN) return 0.0f;
    return n;
}

// ---------------------------------------------------------------------------
// Number text

namespace {

constexpr std::uint64_t powers_of_ten[] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
    10000000000000000000ull,
};

int decimal_digit_count(std::uint64_t v) {
    int n = 1;
    while (n < 20 && v >= powers_of_ten[n]) ++n;
    return n;
}

// The leading digits of the exact decimal form of a magnitude: the first
// min(count, 17) digits of the whole number N (cut, not rounded), how many
// digits N has, and the power of ten of N's last digit.
struct LeadingDigits {
    std::uint64_t lead = 0;
    int count = 0;
    int exponent = 0;
};

LeadingDigits leading_digits_of(std::uint64_t n, int exponent) {
    int count = decimal_digit_count(n);
    if (count > 17) n /= powers_of_ten[count - 17];
    return {n, count, exponent};
}

// A whole number in base 10^9, least significant limb first: big enough for
// 2^24 * 5^149 (112 digits), the longest exact decimal form of a float.
struct BigDecimal {
    static constexpr std::uint32_t base = 1000000000u;
    std::uint32_t limbs[16] = {};
    int size = 1;

    void multiply(std::uint32_t factor) {
        std::uint64_t carry = 0;
        for (int i = 0; i < size; ++i) {
            std::uint64_t v = std::uint64_t{limbs[i]} * factor + carry;
            limbs[i] = static_cast<std::uint32_t>(v % base);
            carry = v / base;
        }
        while (carry != 0) {
            limbs[size++] = static_cast<std::uint32_t>(carry % base);
            carry /= base;
        }
    }

    LeadingDigits leading(int exponent) const {
        std::uint32_t top = limbs[size - 1];
        int top_count = decimal_digit_count(top);
        LeadingDigits d;
        d.count = top_count + 9 * (size - 1);
        d.exponent = exponent;
        d.lead = top;
        int wanted = 17 - top_count;
        for (int i = size - 2; i >= 0 && wanted > 0; --i) {
            if (wanted >= 9) {
                d.lead = d.lead * base + limbs[i];
                wanted -= 9;
            } else {
                d.lead = d.lead * powers_of_ten[wanted] + limbs[i] / powers_of_ten[9 - wanted];
                wanted = 0;
            }
        }
        return d;
    }
};

// The exact decimal form of a finite non-zero magnitude m * 2^e (m odd).
LeadingDigits exact_digits(std::uint32_t m, int e) {
    if (e >= 0) {
        if (e <= 40) return leading_digits_of(std::uint64_t{m} << e, 0);
        BigDecimal big;
        big.limbs[0] = m;
        for (; e >= 29; e -= 29) big.multiply(1u << 29);
        if (e > 0) big.multiply(1u << e);
        return big.leading(0);
    }
    // m * 2^-k is m * 5^k * 10^-k.
    int k = -e;
    if (k <= 17) {
        std::uint64_t n = m;
        for (int i = 0; i < k; ++i) n *= 5;
        return leading_digits_of(n, -k);
    }
    constexpr std::uint32_t five_to_13 = 1220703125u;
    BigDecimal big;
    big.limbs[0] = m;
    int rest = k;
    for (; rest >= 13; rest -= 13) big.multiply(five_to_13);
    std::uint32_t tail = 1;
    for (int i = 0; i < rest; ++i) tail *= 5;
    if (tail != 1) big.multiply(tail);
    return big.leading(-k);
}

// Writes the number text of digits * 10^k (digits non-zero) after the sign
// position already in out; returns the length.
int format_digits(char* out, int length, std::uint64_t digits, int k) {
    // Round to 16 significant digits, half up: the 17th digit alone decides.
    // (Callers pass at most 17 digits.)
    // Then to 7, where the 8th digit alone decides.
    while (digits % 10 == 0) {
        digits /= 10;
        ++k;
    }
    int n = decimal_digit_count(digits);
    if (n > 7) {
        std::uint64_t eight = digits / powers_of_ten[n - 8];
        k += n - 7;
        digits = eight / 10;
        if (eight % 10 >= 5) ++digits;
        if (digits == powers_of_ten[7]) {
            digits = 1;
            k += 7;
        }
        while (digits % 10 == 0) {
            digits /= 10;
            ++k;
        }
        n = decimal_digit_count(digits);
    }
    char d[20];  // n is at most 7; the room keeps the optimiser from doubting it
    for (int i = n - 1; i >= 0; --i) {
        d[i] = static_cast<char>('0' + digits % 10);
        digits /= 10;
    }
    if (k > 7 || k < -7 || k + n > 7) {
        int e = k + n - 1;
        out[length++] = d[0];
        if (n > 1) {
            out[length++] = '.';
            for (int i = 1; i < n; ++i) out[length++] = d[i];
        }
        out[length++] = 'E';
        out[length++] = e >= 0 ? '+' : '-';
        int magnitude = e >= 0 ? e : -e;
        out[length++] = static_cast<char>('0' + magnitude / 10);
        out[length++] = static_cast<char>('0' + magnitude % 10);
        return length;
    }
    int p = k + n;
    if (p <= 0) {
        out[length++] = '.';
        for (int i = 0; i < -p; ++i) out[length++] = '0';
        for (int i = 0; i < n; ++i) out[length++] = d[i];
    } else if (p >= n) {
        for (int i = 0; i < n; ++i) out[length++] = d[i];
        for (int i = n; i < p; ++i) out[length++] = '0';
    } else {
        for (int i = 0; i < p; ++i) out[length++] = d[i];
        out[length++] = '.';
        for (int i = p; i < n; ++i) out[length++] = d[i];
    }
    return length;
}

}  // namespace

std::size_t small_whole_number_text(Number x, char (&out)[small_number_text_room + 1]) {
    const Number magnitude = x < 0 ? -x : x;
    if (!(magnitude < 10000000.0f)) return 0;
    auto whole = static_cast<std::uint32_t>(magnitude);
    if (static_cast<Number>(whole) != magnitude) return 0;
    // At most seven exact digits: the sign position (a blank for +0 and -0
    // alike) and the plain decimal digits.
    std::size_t n = 1;
    for (std::uint32_t rest = whole / 10; rest != 0; rest /= 10) ++n;
    out[0] = x < 0 ? '-' : ' ';
    for (std::size_t i = n; i >= 1; --i) {
        out[i] = static_cast<char>('0' + whole % 10);
        whole /= 10;
    }
    return n + 1;
}

Text number_text(Number x) {
    char small[small_number_text_room + 1];
    if (const std::size_t n = small_whole_number_text(x, small); n != 0) return Text(small, n);
    char out[24];
    out[0] = std::signbit(x) ? '-' : ' ';
    float magnitude = std::fabs(x);
    // Whole numbers below 2^24 (running counts, colour numbers) are their own
    // exact digits.
    if (magnitude < 16777216.0f) {
        auto whole = static_cast<std::uint32_t>(magnitude);
        if (static_cast<float>(whole) == magnitude)
            return Text(out, static_cast<std::size_t>(format_digits(out, 1, whole, 0)));
    }
    if (!std::isfinite(x)) raise_error(err::overflow);  // never held by a number

    auto bits = std::bit_cast<std::uint32_t>(magnitude);
    auto biased = static_cast<int>(bits >> 23);
    std::uint32_t m = bits & 0x7FFFFFu;
    int e;
    if (biased == 0) {
        e = -149;
    } else {
        m |= 0x800000u;
        e = biased - 150;
    }
    int zeros = std::countr_zero(m);
    m >>= zeros;
    e += zeros;

    LeadingDigits exact = exact_digits(m, e);
    std::uint64_t digits = exact.lead;
    int k = exact.exponent + (exact.count > 17 ? exact.count - 17 : 0);
    if (exact.count >= 17) {
        // Sixteen significant digits, half up on the exact value.
        std::uint64_t seventeenth = digits % 10;
        digits /= 10;
        ++k;
        if (seventeenth >= 5) ++digits;
        if (digits == powers_of_ten[16]) {
            digits = 1;
            k += 16;
        }
    }
    return Text(out, static_cast<std::size_t>(format_digits(out, 1, digits, k)));
}

// ---------------------------------------------------------------------------
// Number reading

namespace {

constexpr int end_of_text = -1;
constexpr int other_character = 0x100;  // a double-byte character that ends a number

struct Character {
    int code = end_of_text;  // the single-byte equivalent, letters as capitals
    std::size_t width = 0;
};

int equivalent_of(unsigned code) {
    if (code == 0x8140) return ' ';
    if (code >= 0x824F && code <= 0x8258) return static_cast<int>('0' + (code - 0x824F));
    if (code >= 0x8260 && code <= 0x8279) return static_cast<int>('A' + (code - 0x8260));
    if (code >= 0x8281 && code <= 0x829A) return static_cast<int>('A' + (code - 0x8281));
    switch (code) {
        case 0x817B: return '+';
        case 0x817C: return '-';
        case 0x8144: return '.';
        case 0x8195: return '&';
        case 0x8194: return '#';
        case 0x8149: return '!';
        case 0x8193: return '%';
        default: return other_character;
    }
}

// The character at byte i as number reading sees it. The end of t and a lead
// byte that is the last byte of t both read as the end.
Character character_at(const Text& t, std::size_t i) {
    if (i >= t.size()) return {};
    auto b = static_cast<unsigned char>(t[i]);
    if (is_lead_byte(b)) {
        if (i + 1 >= t.size()) return {};
        unsigned code = (unsigned{b} << 8) | static_cast<unsigned char>(t[i + 1]);
        return {equivalent_of(code), 2};
    }
    return {ascii_upper(b), 1};
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The characters of the decimal form: at most 255 characters from the start
// up to and including the first ",", with blanks, TABs, LFs and CRs passed
// over wherever they stand.
struct DecimalReader {
    const Text& t;
    std::size_t pos;
    int taken = 0;

    static constexpr int window = 255;

    Character peek() {
        for (;;) {
            if (taken >= window) return {};
            Character c = character_at(t, pos);
            if (c.code == end_of_text) return c;
            if (!is_blank(c.code) && c.code != '\r') return c;
            pos += c.width;
            ++taken;
        }
    }
    void take(const Character& c) {
        pos += c.width;
        ++taken;
    }
};

// Applies a type mark that stands directly after a number. `whole` says that
// the number was written with digits only.
void apply_type_mark(int mark, bool whole, Wide value) {
    if (mark == '%' && !(whole && value >= -32768.0 && value <= 32767.0)) raise_error(err::type_mismatch);
    if (mark == '&' && !(whole && value >= -2147483648.0 && value <= 2147483647.0)) raise_error(err::type_mismatch);
}

bool is_type_mark(int c) { return c == '#' || c == '!' || c == '%' || c == '&'; }

NumberScan scan_ampersand(const Text& t, std::size_t pos) {
    Character c = character_at(t, pos);
    bool negative = false;
    std::uint64_t value = 0;
    bool any_digit = false;
    bool too_long = false;

    auto run_of_digits = [&](int radix) {
        for (;;) {
            Character d = character_at(t, pos);
            int v = hex_value(d.code);
            if (v < 0 || v >= radix) return;
            pos += d.width;
            any_digit = true;
            value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(v);
            if (value > 0xFFFFFFFFull) {
                too_long = true;
                value = 0xFFFFFFFFull + 1;  // stays above 32 bits from here on
            }
        }
    };
    auto optional_sign = [&] {
        Character s = character_at(t, pos);
        if (s.code == '+' || s.code == '-') {
            negative = s.code == '-';
            pos += s.width;
        }
    };
    // Exactly four digits of the radix, as two two-digit halves.
    auto code_pair = [&](int radix, int& first, int& second) {
        int digits[4];
        for (int& d : digits) {
            Character ch = character_at(t, pos);
            d = hex_value(ch.code);
            if (d < 0 || d >= radix) raise_error(err::syntax);
            pos += ch.width;
        }
        int after = hex_value(character_at(t, pos).code);
        if (after >= 0 && after < radix) raise_error(err::syntax);
        first = digits[0] * radix + digits[1];
        second = digits[2] * radix + digits[3];
    };

    Wide result = 0;
    if (c.code == 'H' || c.code == 'O') {
        pos += c.width;
        optional_sign();
        run_of_digits(c.code == 'H' ? 16 : 8);
    } else if (c.code == 'J') {
        pos += c.width;
        int first, second;
        code_pair(16, first, second);
        if (first < 0x21 || first > 0x7E || second < 0x21 || second > 0x7E) raise_error(err::syntax);
        value = static_cast<std::uint64_t>(256 + 94 * (first - 0x21) + (second - 0x21));
        any_digit = true;
    } else if (c.code == 'K') {
        pos += c.width;
        int row, cell;
        code_pair(10, row, cell);
        if (row < 1 || row > 94 || cell < 1 || cell > 94) raise_error(err::syntax);
        value = static_cast<std::uint64_t>(256 + 94 * (row - 1) + (cell - 1));
        any_digit = true;
    } else {
        run_of_digits(8);
    }

    if (any_digit && !too_long) {
        if (value <= 65535)
            result = static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
        else
            result = static_cast<Wide>(value);
    }
    if (negative && result != 0) result = -result;

    Character mark = character_at(t, pos);
    if (is_type_mark(mark.code)) {
        apply_type_mark(mark.code, true, result);
        pos += mark.width;
    }
    return {result, pos};
}

NumberScan scan_decimal(const Text& t, std::size_t pos) {
    DecimalReader in{t, pos};
    Character c = in.peek();
    bool negative = false;
    if (c.code == '+' || c.code == '-') {
        negative = c.code == '-';
        in.take(c);
        c = in.peek();
    }

    // The significant digits (leading zeros left out) and the count of all
    // digits written after the point.
    char significant[256];
    int significant_count = 0;
    int after_point = 0;
    bool point = false;
    for (;; c = in.peek()) {
        if (is_digit(c.code)) {
            if (significant_count > 0 || c.code != '0') significant[significant_count++] = static_cast<char>(c.code);
            if (point) ++after_point;
        } else if (c.code == '.' && !point) {
            point = true;
        } else {
            break;
        }
        in.take(c);
    }

    bool exponent_letter = false;
    bool exponent_digits = false;
    long long exponent = 0;
    if (c.code == 'E' || c.code == 'D') {
        exponent_letter = true;
        in.take(c);
        c = in.peek();
        bool exponent_negative = false;
        if (c.code == '+' || c.code == '-') {
            exponent_negative = c.code == '-';
            in.take(c);
            c = in.peek();
        }
        for (; is_digit(c.code); c = in.peek()) {
            exponent_digits = true;
            if (exponent < 100000) exponent = exponent * 10 + (c.code - '0');
            in.take(c);
        }
        if (exponent_negative) exponent = -exponent;
    }

    int mark = 0;
    if (is_type_mark(c.code)) {
        mark = c.code;
        in.take(c);
    }
    NumberScan scan{0, in.pos};
    bool whole = !point && !exponent_letter;
    if ((mark == '%' || mark == '&') && (!whole || significant_count > 10)) raise_error(err::type_mismatch);

    // An exponent letter without digits makes the whole value 0.
    if (exponent_letter && !exponent_digits) {
        apply_type_mark(mark, whole, 0);
        return scan;
    }
    long long scale = exponent - after_point;  // the power of ten of the last digit written
    if (scale > 400) raise_error(err::overflow);
    if (significant_count == 0) {
        apply_type_mark(mark, whole, 0);
        return scan;
    }
    while (significant[significant_count - 1] == '0') {
        --significant_count;
        ++scale;
    }
    long long magnitude = significant_count + scale;  // digits before the point
    Wide value = 0;
    if (magnitude > 310) raise_error(err::overflow);
    if (magnitude >= -330) {
        char buffer[300];
        int length = 0;
        for (int i = 0; i < significant_count; ++i) buffer[length++] = significant[i];
        buffer[length++] = 'e';
        auto written = std::to_chars(buffer + length, buffer + sizeof buffer, scale);
        auto parsed = std::from_chars(buffer, written.ptr, value);
        if (parsed.ec == std::errc::result_out_of_range) {
            if (magnitude > 0) raise_error(err::overflow);
            value = 0;
        }
        if (std::isinf(value)) raise_error(err::overflow);
        if (std::fabs(value) < DBL_MIN) value = 0;
    }
    if (negative && value != 0) value = -value;  // a zero stays +0
    apply_type_mark(mark, whole, value);
    scan.value = value;
    return scan;
}

}  // namespace

NumberScan scan_number(const Text& t, std::size_t from) {
    std::size_t pos = from;
    for (;;) {
        Character c = character_at(t, pos);
        if (!is_blank(c.code)) break;
        pos += c.width;
    }
    Character c = character_at(t, pos);
    if (c.code == '&') return scan_ampersand(t, pos + c.width);
    return scan_decimal(t, pos);
}

Wide text_to_number(const Text& t) { return scan_number(t, 0).value; }

// ---------------------------------------------------------------------------
// Texts

Text repeat_text(int n, const Text& t) {
    if (t.empty() || n < 0) raise_error(err::illegal_function_call);
    std::size_t width = t.size() >= 2 && is_lead_byte(static_cast<unsigned char>(t[0])) ? 2 : 1;
    if (static_cast<long long>(n) * static_cast<long long>(width) > max_text_length) raise_error(err::illegal_function_call);
    if (width == 1) return Text(static_cast<std::size_t>(n), t[0]);
    Text result;
    result.reserve(static_cast<std::size_t>(n) * width);
    for (int i = 0; i < n; ++i) result.append(t, 0, width);
    return result;
}

Text char_text(int code) {
    if (code < 0 || code > 255) raise_error(err::illegal_function_call);
    return Text(1, static_cast<char>(static_cast<unsigned char>(code)));
}

Text left_text(const Text& t, int n) {
    if (n < 0) raise_error(err::illegal_function_call);
    return t.substr(0, static_cast<std::size_t>(n));
}

Text right_text(const Text& t, int n) {
    if (n < 0) raise_error(err::illegal_function_call);
    auto count = static_cast<std::size_t>(n);
    return count >= t.size() ? t : t.substr(t.size() - count);
}

Text mid_text(const Text& t, int start, int n) {
    if (n < 0 || start < 1) raise_error(err::illegal_function_call);
    auto first = static_cast<std::size_t>(start - 1);
    if (first >= t.size()) return Text();
    return t.substr(first, static_cast<std::size_t>(n));
}

int text_length(const Text& t) { return static_cast<int>(t.size()); }

Text join_texts(const Text& a, const Text& b) {
    if (a.size() + b.size() > static_cast<std::size_t>(max_text_length)) raise_error(err::illegal_function_call);
    return a + b;
}

bool texts_equal(const Text& a, const Text& b) { return a == b; }

}  // namespace jw
