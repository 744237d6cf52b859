/*
 * Works out the character set from the locale variables and turns UTF-8 text into it. Conversions
 * go through one helper that yields nothing when a character does not fit; in_charset then falls
 * back to single characters, while charset_shows only asks whether the helper succeeds. The set
 * kept for the process is separate state that no conversion here reads, so callers pass the set
 * they want.
 */
#include "platform/locale_text.h"

#include <cctype>
#include <optional>

#include "platform/sjis.h"

namespace jw {

namespace {

TextCharset shown = TextCharset::utf8;

std::optional<std::string> converted(std::string_view utf8, TextCharset charset) {
    switch (charset) {
        case TextCharset::utf8: return std::string(utf8);
        case TextCharset::shift_jis: return utf8_to_sjis(utf8);
        case TextCharset::euc_jp: return convert_text("EUC-JP", "UTF-8", utf8);
        case TextCharset::ascii:
            for (const char c : utf8)
                if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            return std::string(utf8);
    }
    return std::nullopt;
}

}  // namespace

TextCharset charset_from_environment(const char* lc_all, const char* lc_ctype, const char* lang) {
    const char* locale = nullptr;
    // The first value that is not empty decides alone: LC_ALL=C gives ASCII even when LANG is
    // ja_JP.UTF-8.
    for (const char* value : {lc_all, lc_ctype, lang})
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    if (locale == nullptr) return TextCharset::ascii;
    const std::string_view name = locale;
    std::string codeset;
    // Case and punctuation drop out and "@" ends the name, so both "UTF-8" and "utf8@x" compare as
    // "utf8".
    if (const std::size_t dot = name.find('.'); dot != std::string_view::npos)
        for (const char c : name.substr(dot + 1)) {
            if (c == '@') break;
            if (std::isalnum(static_cast<unsigned char>(c))) codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    if (codeset == "utf8") return TextCharset::utf8;
    if (codeset == "eucjp" || codeset == "ujis" || codeset == "eucjpms") return TextCharset::euc_jp;
    if (codeset == "sjis" || codeset == "shiftjis" || codeset == "cp932" || codeset == "windows31j" || codeset == "pck")
        return TextCharset::shift_jis;
    // A Japanese locale named without its character set is EUC-JP.
    if (codeset.empty() && name.starts_with("ja")) return TextCharset::euc_jp;
    return TextCharset::ascii;
}

bool charset_shows(TextCharset charset, std::string_view utf8_character) {
    return converted(utf8_character, charset).has_value();
}

std::string in_charset(std::string_view utf8, TextCharset charset) {
    // Text that fits is converted in one go; a single character that does not sends it through the
    // loop, where "A→B" in ASCII becomes "A->B".
    if (auto whole = converted(utf8, charset)) return *whole;
    std::string out;
    for (std::size_t at = 0; at < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[at]);
        std::size_t length = utf8_sequence_length(lead);
        // An invalid lead byte, or a sequence cut off by the end of the text, counts as one byte,
        // so the loop still moves on and the bytes after it get their own look.
        if (length == 0 || at + length > utf8.size()) length = 1;
        const std::string_view character = utf8.substr(at, length);
        if (lead < 0x80) {
            out += character;
        } else if (auto one = converted(character, charset)) {
            out += *one;
        } else if (character == "→") {
            out += "->";
        } else if (length == 1) {
            out += character;   // no UTF-8: as it is
        } else {
            out += '?';
        }
        at += length;
    }
    return out;
}

TextCharset shown_charset() { return shown; }
void set_shown_charset(TextCharset charset) { shown = charset; }

}  // namespace jw
