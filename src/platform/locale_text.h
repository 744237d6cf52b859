// The character set the command line and the interactive program's plain
// output write in: the locale's (UTF-8, EUC-JP, Shift JIS), or plain ASCII
// under the C locale and any locale whose character set is none of those.
#pragma once

#include <string>
#include <string_view>

namespace jw {

enum class TextCharset { utf8, euc_jp, shift_jis, ascii };

// The character set from LC_ALL, LC_CTYPE and LANG, the first that is set
// and not empty; null for unset.
TextCharset charset_from_environment(const char* lc_all, const char* lc_ctype, const char* lang);

// Whether the character set has the character given as its UTF-8 bytes.
bool charset_shows(TextCharset charset, std::string_view utf8_character);

// UTF-8 text in the character set: a character it lacks as "->" for an
// arrow, "?" otherwise. Bytes that are no UTF-8 pass as they are.
std::string in_charset(std::string_view utf8, TextCharset charset);

// The character set the names of the reports are shown in, for the whole
// process: UTF-8 unless the command line's entry sets the locale's.
TextCharset shown_charset();
void set_shown_charset(TextCharset charset);

}  // namespace jw
