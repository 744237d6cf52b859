/*
 * Turns a DrawingReport, a journal refusal or a file name into what the command line prints, as
 * English or Japanese text or as one line of JSON. File names shown to a person pass through
 * quoted_name, which walks them character by character and escapes what a terminal would act on or
 * the locale cannot show. report_line words what was done or refused and returns an empty string
 * for a failure, whose line comes from failure_line; both get the reason from reason_text. The
 * JSON functions use the same report but pass the finished text through a filter of their own,
 * because the library writes some such characters unescaped. The functions hold no state of their
 * own and can be called in any order.
 */
#include "app/batch_report.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "platform/locale_text.h"
#include "platform/sjis.h"

namespace jw {

namespace {

// The length of the well-formed UTF-8 character at text[at], 0 when the
// bytes there are none (a stray or missing continuation, an overlong form,
// a surrogate, beyond U+10FFFF); `code` is set to its code point.
std::size_t utf8_char(const std::string& text, std::size_t at, char32_t& code) {
    // Read as unsigned, since a plain char may be negative from 0x80 up and would spoil the masks
    // and comparisons below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t length = utf8_sequence_length(byte(0));
    // A character cut off by the end of the text is refused here, before any byte beyond the end
    // is read.
    if (length == 0 || at + length > text.size()) return 0;
    // Indexed by the length: the bits of the lead byte that belong to the code point. For E3 81 82
    // the lead gives 3, the next byte makes it 0xC1 and the last 0x3042.
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    code = byte(0) & lead_bits[length];
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(k) & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // `least` holds the smallest code point that needs each length, so E0 80 AF, which decodes to
    // 0x2F, is refused as overlong. `code` may have been set by then, so callers must test the
    // length before they use it.
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// Characters a terminal acts on or that reorder or break the line around
// them: C0 controls and DEL, C1 controls, the bidirectional marks,
// embeddings, overrides and isolates, the line and paragraph separators.
bool acts_on_terminal(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// The length of the character at text[at] when it may be shown as it is,
// else 0; `taken` is then how many bytes the escapes stand for. A character
// the locale's character set lacks is not shown as it is either.
std::size_t plain_length(const std::string& text, std::size_t at, std::size_t& taken) {
    char32_t code = 0;
    const std::size_t length = utf8_char(text, at, code);
    // A byte that starts no character is taken alone, so the scan picks up again at the very next
    // byte; a well-formed character that may not be shown is taken whole. `taken` is at least 1
    // either way, which keeps the callers' loops moving.
    taken = length == 0 ? 1 : length;
    if (length == 0 || acts_on_terminal(code)) return 0;
    // ASCII counts as present in every charset and a UTF-8 locale as able to show everything, so
    // charset_shows is asked only about the rest.
    const TextCharset charset = shown_charset();
    if (code >= 0x80 && charset != TextCharset::utf8 && !charset_shows(charset, std::string_view(text).substr(at, length)))
        return 0;
    return length;
}

// Bytes 0x07 to 0x0D have letter escapes, stored two characters each: 0x0A is at offset 6, which
// is \n. Any other byte gets exactly three octal digits, 0x1B as \033 and 0xE2 as \342, so that a
// digit following it in the name cannot be read as part of the escape.
void append_escape(std::string& out, unsigned char byte) {
    static constexpr char named[] = "\\a\\b\\t\\n\\v\\f\\r";
    if (byte >= 0x07 && byte <= 0x0D) {
        out.append(named + 2 * (byte - 0x07), 2);
        return;
    }
    out += '\\';
    out += static_cast<char>('0' + (byte >> 6));
    out += static_cast<char>('0' + ((byte >> 3) & 7));
    out += static_cast<char>('0' + (byte & 7));
}

// The text with each byte that must not reach the terminal escaped; with
// `quoting`, a backslash and a double quote get a backslash too.
std::string escaped(const std::string& text, bool quoting) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t taken = 0;
        if (const std::size_t length = plain_length(text, at, taken); length != 0) {
            // Looking at one byte is enough: in UTF-8 neither of these two values occurs inside a
            // longer character.
            if (quoting && (text[at] == '\\' || text[at] == '"')) out += '\\';
            out.append(text, at, length);
            at += length;
            continue;
        }
        // All the bytes of a refused character are escaped one by one, so the original bytes can
        // be read back from the output.
        for (std::size_t k = 0; k < taken; ++k) append_escape(out, static_cast<unsigned char>(text[at + k]));
        at += taken;
    }
    return out;
}

// A leading double quote forces quoting because the name would otherwise look already quoted. A
// backslash alone does not: a\b is shown as it stands, and its backslash is doubled only when
// something else brings the quotes.
bool needs_quoting(const std::string& name) {
    if (!name.empty() && name[0] == '"') return true;
    for (std::size_t at = 0; at < name.size();) {
        std::size_t taken = 0;
        if (plain_length(name, at, taken) == 0) return true;
        at += taken;
    }
    return false;
}

// A system's error text as the program's own messages read: "Not a
// directory" as "not a directory"; a word in capitals ("I/O") stays.
std::string lower_first(std::string text) {
    if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

bool japanese(Language language) { return language == Language::japanese; }

const char* status_name(DrawingStatus status) {
    switch (status) {
        case DrawingStatus::converted: return "converted";
        case DrawingStatus::unchanged: return "unchanged";
        case DrawingStatus::would_convert: return "would-convert";
        case DrawingStatus::refused: return "refused";
        case DrawingStatus::failed: return "failed";
        case DrawingStatus::pictured: return "pictured";
    }
    // The switch has no default, so a compiler can warn about a status without a word; this return
    // serves only a value outside the enumeration.
    return "failed";
}

// `code` must be 1 to 6. The target is the numeric value of the entry's first byte, not a digit
// character to be decoded.
int target_of(const Options& options, int code) {
    return static_cast<unsigned char>(options.table.target[code - 1][0]);
}

// What the file layer's error numbers mean for a drawing named by a path.
std::string run_error_words(int error_number, Language language) {
    // file_error_words gives null for a number it has no words for; a general phrase then stands
    // in, and run_error_text still adds the number.
    if (const char* words = file_error_words(error_number, japanese(language))) return words;
    return japanese(language) ? "ファイルのエラーです" : "file error";
}

// " (error 75)" / "（エラー 75）".
std::string error_number_text(int error_number, Language language) {
    return (japanese(language) ? "（エラー " : " (error ") + std::to_string(error_number) +
           (japanese(language) ? "）" : ")");
}

std::string run_error_text(int error_number, Language language) {
    return run_error_words(error_number, language) + error_number_text(error_number, language);
}

std::string refusal_text(Refusal refusal, Language language) {
    const bool ja = japanese(language);
    switch (refusal) {
        case Refusal::not_cad_data:
            return ja ? "JW_CAD の図面ではありません（先頭が jw_cad ではありません）"
                      : "not a JW_CAD drawing (it does not begin with jw_cad)";
        case Refusal::counts_differ:
            return ja ? "ヘッダーの数が数の行と合いません" : "the header's counts differ from its count line";
        case Refusal::shorter_than_count_line:
            return ja ? "ファイルが数の行の示すレコードより短いです"
                      : "the file is shorter than the records its count line names";
        case Refusal::counts_beyond_end:
            return ja ? "ヘッダーの数がファイルに収まりません" : "the header's counts do not fit the file";
        case Refusal::interrupted:
            return ja ? "前回の変換が中断されています（jwcolor --resume で完了、jwcolor --rollback で元に戻せます）。"
                        "共有ディレクトリで別のマシンの jwcolor が今変換中かもしれないときは、その実行が終わるのを待ってください"
                        "（終われば図面の隣の記録 .jwcolor-journal または .図面名.jwcolor-journal が消えます）"
                      : "an earlier conversion was interrupted (jwcolor --resume finishes it, jwcolor --rollback undoes it); "
                        "where another run may be converting it now (from another machine on a share, say), wait for "
                        "that run to end: its journal beside the drawing (.jwcolor-journal or .NAME.jwcolor-journal) "
                        "then goes";
        case Refusal::none: break;
    }
    return "";
}

// "12 lines, 4 circles" / "線 12、円 4".
std::string counts_text(const DrawingReport& report, Language language) {
    if (japanese(language))
        return "線 " + std::to_string(report.lines) + "、円 " + std::to_string(report.circles);
    return std::to_string(report.lines) + " lines, " + std::to_string(report.circles) + " circles";
}

// "(1→3: 12, 2→1: 4)".
std::string changes_text(const DrawingReport& report, const Options& options) {
    // The report stores only how many records of each code changed, not what they became, so
    // `options` must hold the table the drawing was converted with. A .jww change carries its own
    // target. With no changes the result is "()".
    std::string text;
    if (report.jww)
        for (const JwwFacts::Change& change : report.jww->changes) {
            if (!text.empty()) text += ", ";
            text += std::to_string(change.from) + "→" + std::to_string(change.to) + ": " + std::to_string(change.count);
        }
    for (int code = 1; code <= 6; ++code) {
        if (report.changes[code - 1] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(code) + "→" + std::to_string(target_of(options, code)) + ": " +
                std::to_string(report.changes[code - 1]);
    }
    return "(" + text + ")";
}

// "lines 1:40 2:0 ... other:0; circles 1:..." / "線 1:40 ... その他:0、円 ...".
std::string census_text(const ColourCensus& census, Language language) {
    const bool ja = japanese(language);
    // Here the code itself is the index and slot 0 counts the other colours: code 3 is counts[3].
    // In DrawingReport::changes the same code is at index 2.
    auto one = [&](const char* label, const std::array<std::int64_t, 7>& counts) {
        std::string text = label;
        for (int code = 1; code <= 6; ++code) text += " " + std::to_string(code) + ":" + std::to_string(counts[code]);
        return text + (ja ? " その他:" : " other:") + std::to_string(counts[0]);
    };
    return one(ja ? "線" : "lines", census.lines) + (ja ? "、" : "; ") + one(ja ? "円" : "circles", census.circles);
}

// "block_insert": a kind's name as a JSON key.
std::string json_kind(JwwKind kind) {
    std::string name = jww_kind_name(kind);
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
}

const char* kind_label(JwwKind kind, bool ja) {
    if (!ja) return jww_kind_name(kind);
    // The order must be that of JwwKind's values, which index this array unchecked; a kind added
    // there needs its name added here.
    static const char* const names[] = {"線", "弧", "点", "文字", "設定の文字", "ソリッド", "寸法", "ブロック", "ブロック定義"};
    return names[static_cast<std::size_t>(kind)];
}

// "40 lines, 20 arcs, 3 texts": the kinds it holds, in the reader's order.
std::string jww_counts_text(const JwwFacts& facts, Language language) {
    const bool ja = japanese(language);
    std::string text;
    for (std::size_t k = 0; k < jww_kind_count; ++k) {
        const auto kind = static_cast<JwwKind>(k);
        const std::int64_t n = facts.census.records(kind);
        if (n == 0) continue;
        if (!text.empty()) text += ja ? "、" : ", ";
        // English puts the number first and adds an "s" unless it is 1 ("1 line", "3 texts");
        // Japanese puts the kind first and has no plural.
        text += ja ? std::string(kind_label(kind, true)) + " " + std::to_string(n)
                   : std::to_string(n) + " " + kind_label(kind, false) + (n == 1 ? "" : "s");
    }
    // A drawing without any records still gets words, so that the report line has no empty field
    // between its colons.
    return text.empty() ? (ja ? "レコードなし" : "no records") : text;
}

// "line 1:40 3:2; arc 1:3; left as they are: text 2:4": each kind's records
// by colour, the kinds the conversion leaves apart.
std::string jww_census_text(const JwwFacts& facts, const Options& options, Language language) {
    const bool ja = japanese(language);
    std::string converted;
    std::string apart;
    for (std::size_t k = 0; k < jww_kind_count; ++k) {
        const auto kind = static_cast<JwwKind>(k);
        if (facts.census.records(kind) == 0) continue;
        std::string one = kind_label(kind, ja);
        // The bound is inclusive because the last slot, jww_other_colour, holds the records
        // outside the numbered colours. Colours without records are left out to keep the line
        // short.
        for (std::size_t c = 0; c <= jww_other_colour; ++c) {
            const std::int64_t n = facts.census.counts[k][c];
            if (n == 0) continue;
            one += " " + (c == jww_other_colour ? std::string(ja ? "その他" : "other") : std::to_string(c)) + ":" +
                   std::to_string(n);
        }
        // The options decide which list a kind joins, so the same drawing can be split differently
        // in another run. Each list keeps its own separators, as the two are joined only at the
        // end.
        std::string& to = jww_kind_converted(kind, options.jww_options) ? converted : apart;
        if (!to.empty()) to += ja ? "、" : "; ";
        to += one;
    }
    // Three results are possible: the converted kinds alone, the kinds left alone behind their
    // label, or both with a separator between them.
    if (apart.empty()) return converted;
    return converted + (converted.empty() ? "" : (ja ? "、" : "; ")) + (ja ? "変えない種類: " : "left as they are: ") + apart;
}

std::string outcome_text(const DrawingReport& report, const Options& options, Language language) {
    const bool ja = japanese(language);
    // changed() adds the counts by code and those of a .jww drawing, so the total matches the
    // numbers that changes_text lists after it.
    const std::string n = std::to_string(report.changed());
    switch (report.status) {
        case DrawingStatus::converted:
            return (ja ? n + " 個を変換しました " : n + " converted ") + changes_text(report, options);
        case DrawingStatus::would_convert:
            return (ja ? n + " 個を変換します（試行のみ） " : n + " would be converted ") + changes_text(report, options);
        case DrawingStatus::unchanged: return ja ? "変更なし" : "unchanged";
        case DrawingStatus::pictured: return (ja ? "図を書きました " : "picture ") + quoted_name(report.picture);
        // Refused and failed drawings have no outcome; report_line has returned before it would
        // ask for one.
        default: return "";
    }
}

// A name in a JSON object. One that is not UTF-8 cannot be a JSON string:
// it is written with U+FFFD for each byte that does not read, and beside it,
// under key + "_bytes", the name with each byte as the character of the
// same number (U+0000 to U+00FF, as Latin-1 reads it), from which the bytes
// come back whole. With `bytes_always`, that field is there for a UTF-8
// name too, so that one expression takes the bytes of every name.
void put_name(nlohmann::ordered_json& object, const std::string& key, const std::string& name,
              bool bytes_always = false) {
    // The raw bytes go in even when they are not UTF-8, and nothing is replaced until the object
    // is dumped. So any object filled here must be dumped with the `replace` handler; the
    // library's default would throw on such a name.
    object[key] = name;
    if (!bytes_always && is_utf8(name)) return;
    std::string latin1;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            latin1 += c;
        } else {
            // Each byte from 0x80 up becomes the two-byte UTF-8 form of the character with its
            // number: 0x83 turns into C2 83 and 0xE9 into C3 A9. A reader that encodes the field
            // as Latin-1 gets the name's bytes back.
            latin1 += static_cast<char>(0xC0 | (byte >> 6));
            latin1 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    object[key + "_bytes"] = latin1;
}

// A JSON text as a terminal may be shown it: DEL, the C1 controls and the
// bidirectional and line-separator characters, which the library writes as
// they are, as \u escapes. Outside strings a JSON text holds only ASCII, so
// every such byte sequence lies inside a string.
std::string terminal_safe_json(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    // Holds a backslash, "u", four digits and the ending zero, seven bytes in all. The largest
    // code point escaped is U+2069, so four digits are enough and no surrogate pair is needed.
    char escape[8];
    for (std::size_t at = 0; at < json.size();) {
        char32_t code = 0;
        const std::size_t length = utf8_char(json, at, code);
        // The C0 controls are not listed, since the library already escapes them inside strings.
        // The value counts only when `length` is not 0; a byte that does not decode is copied
        // through by the next test.
        const bool unsafe = code == 0x7F || (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E ||
                            code == 0x200F || (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
        if (length == 0 || !unsafe) {
            const std::size_t n = length == 0 ? 1 : length;
            out.append(json, at, n);
            at += n;
            continue;
        }
        std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
        out += escape;
        at += length;
    }
    return out;
}

}  // namespace

// A name that is no UTF-8 but Shift JIS (an archive copied from a DOS
// disk), decoded, where every character of it can be shown; else nullopt.
std::optional<std::string> shift_jis_name(const std::string& name) {
    // UTF-8 is tried first and wins, which also settles plain ASCII names. In an ASCII locale the
    // decoded characters could not be shown, so decoding is pointless there.
    if (shown_charset() == TextCharset::ascii || is_utf8(name)) return std::nullopt;
    const std::optional<std::string> decoded = sjis_to_utf8(name);
    if (!decoded) return std::nullopt;
    // One character that cannot be shown drops the whole decoding, and quoted_name then falls back
    // to escaping the name's own bytes.
    for (std::size_t at = 0; at < decoded->size();) {
        std::size_t taken = 0;
        if (plain_length(*decoded, at, taken) == 0) return std::nullopt;
        at += taken;
    }
    return decoded;
}

// A decoded name is marked "(Shift JIS)" outside its quotes, because the text shown is not the
// bytes on the disk. Other names get quotes only when they need them, so an ordinary name prints
// unchanged and can be copied.
std::string quoted_name(const std::string& name) {
    if (const auto decoded = shift_jis_name(name)) return "\"" + escaped(*decoded, true) + "\" (Shift JIS)";
    return needs_quoting(name) ? "\"" + escaped(name, true) + "\"" : name;
}

// For running text rather than a name: backslashes and quotes stay as they are, while a line
// break, for instance, still becomes \n and cannot split the message.
std::string escaped_text(const std::string& text) { return escaped(text, false); }

// An empty text counts as UTF-8, since the loop finds nothing against it.
bool is_utf8(const std::string& text) {
    char32_t code = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_char(text, at, code);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// The status decides which fields are read. For a refused drawing the message comes first, then an
// unreadable header, then the guard's refusal; for other statuses `failure` alone speaks, and
// header_unreadable or none gives an empty text.
std::string reason_text(const DrawingReport& report, Language language) {
    const bool ja = japanese(language);
    // What a .jww drawing's reading or the table found, with the byte it
    // names: in the words of the reader, which scripts match.
    if (report.status == DrawingStatus::refused && !report.message.empty())
        return escaped_text(report.message);
    if (report.status == DrawingStatus::refused) {
        if (report.failure == Failure::header_unreadable)
            return (ja ? "JW_CAD の図面ではありません（ヘッダーが読めません: " : "not a JW_CAD drawing (its header cannot be read: ") +
                   run_error_text(report.error_number, language) + (ja ? "）" : ")");
        return refusal_text(report.refusal, language);
    }
    switch (report.failure) {
        case Failure::missing: return ja ? "ファイルがありません" : "no such file or directory";
        case Failure::directory:
            return ja ? "ディレクトリです（その下の図面を変換するには -r を付けてください）"
                      : "is a directory (use -r for the drawings below it)";
        case Failure::not_regular: return ja ? "通常のファイルではありません" : "not a regular file";
        case Failure::backup_exists:
            return ja ? "バックアップ " + quoted_name(report.detail) + " がすでにあるため変換しません"
                      : "backup " + quoted_name(report.detail) + " already exists, not converted";
        case Failure::backup_failed:
            return (ja ? "バックアップを書けないため変換しません: " : "backup could not be written, not converted: ") +
                   lower_first(report.detail);
        case Failure::run_error: return run_error_text(report.error_number, language);
        case Failure::changed_meanwhile:
            return ja ? "変換中に図面が変わりました（ほかのプログラムが短くしました）。全部は変換されていません。記録（ジャーナル）は残してあります（エラー 75）"
                      : "the drawing changed during the conversion (another program cut it short): it was not "
                        "converted whole, and its journal stays (error 75)";
        case Failure::file_system_gone: {
            // Not done, whatever the error it met first; the host's words
            // where a call of the walk met it.
            std::string text = (ja ? "処理していません: " : "not done: ") + run_error_words(err::disk_not_ready, language);
            // With the detail "Stale file handle" and the number 75 the sentence ends in ": stale
            // file handle (error 75)". Either piece is left out when the detail is empty or the
            // number is 0.
            if (!report.detail.empty()) text += ": " + escaped_text(lower_first(report.detail));
            if (report.error_number != 0) text += error_number_text(report.error_number, language);
            return text;
        }
        case Failure::no_drawings:
            return ja ? "ディレクトリの下に .jwc・.jww の図面がありません" : "no .jwc or .jww drawings found";
        // The host's words, and a text of ours that may carry a name.
        case Failure::host_error: return escaped_text(lower_first(report.detail));
        case Failure::header_unreadable:
        case Failure::none: break;
    }
    return "";
}

std::string journal_refusal_text(const JournalRefusal& refusal, Language language) {
    const bool ja = japanese(language);
    // Both names are quoted once here, so every branch can insert them with their control
    // characters already escaped.
    const std::string journal = quoted_name(refusal.journal);
    const std::string owner = quoted_name(refusal.owner);
    // The journal may be the only record of the drawing's original bytes:
    // never advise removing it, say how to decide instead.
    switch (refusal.problem) {
        case JournalProblem::not_a_file:
            return ja ? "ジャーナルの名前 " + journal + " にあるのは通常のファイルではありません。図面には何も書いていません（エラー 75）"
                      : "what lies at its journal's name " + journal +
                            " is not a regular file; nothing was written (error 75)";
        case JournalProblem::unreadable:
            return ja ? "ジャーナル " + journal + " を読めません。図面には何も書いていません（エラー 75）"
                      : "its journal " + journal + " cannot be read; nothing was written (error 75)";
        case JournalProblem::foreign:
            return ja ? "ジャーナル " + journal + " の所有者 " + owner +
                            " は、実行しているユーザーでも図面の所有者でもないため使いません。図面には何も書いていません（エラー 75）"
                      : "its journal " + journal + " belongs to " + owner +
                            ", neither the user running jwcolor nor the drawing's owner, so it is not applied; "
                            "nothing was written (error 75)";
        case JournalProblem::writable:
            return ja ? "ジャーナル " + journal + "（所有者 " + owner +
                            "）はほかのユーザーも書き換えられるため使いません。その間に書き換えられていないことを確かめてから chmod go-w "
                            "してください。図面には何も書いていません（エラー 75）"
                      : "its journal " + journal + " (owner " + owner +
                            ") can be written by other users, so it is not applied; check that nobody else has "
                            "written it (its owner, its time, the drawing's state) before chmod go-w; nothing was "
                            "written (error 75)";
        case JournalProblem::damaged:
            return ja ? "ジャーナル " + journal +
                            " は壊れているか、jwcolor のジャーナルではありません。図面には何も書いていません。"
                            "図面の元の内容を知る唯一の記録かもしれないので、バックアップと比べて決めてください（エラー 75）"
                      : "its journal " + journal +
                            " is damaged or not a jwcolor journal; nothing was written; it may be the only record "
                            "of the drawing's original bytes: compare the drawing with a backup before deciding "
                            "(error 75)";
        case JournalProblem::not_fitting:
            return ja ? "ジャーナル " + journal +
                            " がこの図面に合いません（図面が置き換えられたか、ジャーナルが壊れています）。図面には何も書いていません。"
                            "ジャーナルが元の図面の唯一の記録かもしれないので、その図面を探すか、バックアップと比べて決めてください（エラー 75）"
                      : "its journal " + journal +
                            " does not fit it (the drawing was replaced, or the journal is damaged); nothing was written; "
                            "the journal may be the only record of the original bytes: look for the drawing it was "
                            "written for, or compare with a backup, before deciding (error 75)";
        case JournalProblem::moved:
            return ja ? "この図面は、元の色を記録したジャーナル " + journal +
                            " のあるディレクトリから移動されています。元のディレクトリに戻してから --resume または --rollback を実行してください。図面には何も書いていません（エラー 75）"
                      : "it was moved away from the directory of its journal " + journal +
                            ", which holds its original colours: move it back there, then run --resume or "
                            "--rollback; nothing was written (error 75)";
        // The one refusal that passes by itself: it asks the user to wait and ends with error 70,
        // where the other cases name 75. These numbers are part of the texts and do not come from
        // a report.
        case JournalProblem::live:
            return ja ? "ジャーナル " + journal +
                            " は別の jwcolor が使用中です（別のマシンから共有を変換中かもしれません）。その実行が終わってからやり直してください（エラー 70）"
                      : "its journal " + journal +
                            " is held by another jwcolor run, which may be converting it (perhaps from another "
                            "machine on a share); try again once that run has ended (error 70)";
    }
    return "";
}

// An empty result means there is nothing to print. A failure gives one because failure_line words
// it, and a refusal is shown even with `quiet`, which is looked at only further down.
std::string report_line(const DrawingReport& report, const Options& options, Language language) {
    const bool ja = japanese(language);
    switch (report.status) {
        case DrawingStatus::failed: return "";
        case DrawingStatus::refused:
            return quoted_name(report.file) + (ja ? ": 変換しません: " : ": refused: ") + reason_text(report, language);
        default: break;
    }
    std::string line = quoted_name(report.file) + ": " +
                       (report.jww ? jww_counts_text(*report.jww, language) : counts_text(report, language));
    // A .jww drawing has its census whenever it was read, so options.stats decides whether it is
    // shown; for the others the presence of report.census does.
    if (report.census || (report.jww && options.stats)) {
        line += ": " + (report.jww ? jww_census_text(*report.jww, options, language) : census_text(*report.census, language));
        // Statistics without a table have no outcome to tell. This branch returns before `quiet`
        // is tested, so counts that were asked for are printed either way.
        if (options.table_given) line += (ja ? "、" : "; ") + outcome_text(report, options, language);
        return line;
    }
    if (options.quiet) return "";
    return line + ": " + outcome_text(report, options, language);
}

// Gives, for a missing drawing, "jwcolor: plan.jwc: no such file or directory". Only `file` and
// the reason are read, so picture_colours can use it for a colours file too.
std::string failure_line(const DrawingReport& report, Language language) {
    return "jwcolor: " + quoted_name(report.file) + ": " + reason_text(report, language);
}

// The words state that the drawing was converted, so this suits only a report whose `unlocked` is
// set.
std::string unlocked_line(const DrawingReport& report, Language language) {
    if (japanese(language))
        return "jwcolor: " + quoted_name(report.file) +
               ": 警告: ロックなしで変換しました（このファイルシステムはロックを保てません）。"
               "ほかの実行が同時に変換していないか確かめてください";
    return "jwcolor: " + quoted_name(report.file) +
           ": warning: converted without a lock (its file system keeps none); "
           "check that no other run converted it at the same time";
}

// As above, for a report whose `date_lost` is set: the conversion itself stands, and only the
// modification time differs from what was asked.
std::string date_lost_line(const DrawingReport& report, Language language) {
    if (japanese(language))
        return "jwcolor: " + quoted_name(report.file) +
               ": 警告: 変換しましたが、日付を保てませんでした（ファイルの日付を戻せるのはその所有者だけです）";
    return "jwcolor: " + quoted_name(report.file) +
           ": warning: converted, but its date could not be kept (only a file's owner may set its date back)";
}

std::string journal_json(const std::string& file, const char* status) {
    nlohmann::ordered_json object;
    put_name(object, "file", file);
    object["status"] = status;
    // The -1 keeps the object on one line, `false` leaves characters beyond ASCII unescaped for
    // the filter to judge, and `replace` writes U+FFFD for bytes that are not UTF-8 instead of
    // throwing.
    return terminal_safe_json(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string not_done_json(const std::string& file) {
    nlohmann::ordered_json object;
    // The `true` asks for file_bytes even when the name is UTF-8, so a script can take the names
    // of the drawings left over from one field.
    put_name(object, "file", file, true);
    object["status"] = "not-done";
    return terminal_safe_json(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string report_json(const DrawingReport& report, const Options& options) {
    // The ordered type keeps the keys in the order they are set below, so the order of these
    // statements is the order in the output.
    nlohmann::ordered_json object;
    put_name(object, "file", report.file);
    object["status"] = status_name(report.status);
    if (report.jww) object["format"] = "jww";
    object["variant"] = report.variant.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(report.variant);
    // Null tells counts that were never read from counts that are zero.
    if (report.header_read) {
        object["lines"] = report.lines;
        object["circles"] = report.circles;
    } else {
        object["lines"] = nullptr;
        object["circles"] = nullptr;
    }
    // In English whatever the language of the run, so that scripts see the same words everywhere.
    if (report.status == DrawingStatus::refused || report.status == DrawingStatus::failed)
        object["reason"] = reason_text(report, Language::english);
    if (report.error_number != 0) object["error"] = report.error_number;
    if (!report.picture.empty()) put_name(object, "picture", report.picture);
    if ((report.status == DrawingStatus::converted || report.status == DrawingStatus::would_convert) &&
        !report.journalled)
        object["journal"] = false;
    // Like "journal" above and "date_kept" below, this key is written only in the exceptional case
    // and then as false; its absence means there is nothing to tell.
    if (report.unlocked) object["locked"] = false;
    if (report.date_lost) object["date_kept"] = false;
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    // Each inner pair starting with a string makes the library build an object, not an array:
    // {"from":1,"to":3,"count":12}. Codes without changes are left out, but "changes" itself is
    // set in every case, as an empty array if need be.
    for (int code = 1; code <= 6; ++code)
        if (report.changes[code - 1] != 0)
            changes.push_back({{"from", code}, {"to", target_of(options, code)}, {"count", report.changes[code - 1]}});
    if (report.jww)
        for (const JwwFacts::Change& change : report.jww->changes)
            changes.push_back({{"from", change.from}, {"to", change.to}, {"count", change.count}});
    object["changes"] = changes;
    if (report.jww) {
        // By kind of record: all of them, the fields changed, and those of
        // the kinds the conversion leaves as they are.
        nlohmann::ordered_json records, changed, left;
        // Every kind gets its key in all three objects, zeros included, unlike the text line,
        // which drops the kinds a drawing does not hold.
        for (std::size_t k = 0; k < jww_kind_count; ++k) {
            const auto kind = static_cast<JwwKind>(k);
            records[json_kind(kind)] = report.jww->census.records(kind);
            changed[json_kind(kind)] = report.jww->changed[k];
            left[json_kind(kind)] = report.jww->left_alone[k];
        }
        object["records"] = records;
        object["changed"] = changed;
        object["left_alone"] = left;
        if (options.stats) {
            nlohmann::ordered_json counts;
            for (std::size_t k = 0; k < jww_kind_count; ++k) {
                // Made an object at once, since a default value would be written as null when a
                // kind has no records; this way it reads {}.
                nlohmann::ordered_json by_colour = nlohmann::ordered_json::object();
                for (std::size_t c = 0; c <= jww_other_colour; ++c)
                    if (const std::int64_t n = report.jww->census.counts[k][c]; n != 0)
                        by_colour[c == jww_other_colour ? std::string("other") : std::to_string(c)] = n;
                counts[json_kind(static_cast<JwwKind>(k))] = by_colour;
            }
            object["counts"] = counts;
        }
    }
    if (report.census) {
        auto counts = [](const std::array<std::int64_t, 7>& c) {
            // All six codes and "other" are written even at 0, whereas the .jww counts above name
            // only the colours that occur. Slot 0 is again the count of the other colours.
            nlohmann::ordered_json by_code;
            for (int code = 1; code <= 6; ++code) by_code[std::to_string(code)] = c[code];
            by_code["other"] = c[0];
            return by_code;
        };
        object["counts"] = {{"lines", counts(report.census->lines)}, {"circles", counts(report.census->circles)}};
    }
    // A name that is no UTF-8 shows its readable part; its _bytes field has
    // it whole.
    return terminal_safe_json(object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace jw
