#include "app/batch_report.h"

#include <nlohmann/json.hpp>

#include "platform/sjis.h"

namespace jw {

namespace {

// The length of the well-formed UTF-8 character at text[at], 0 when the
// bytes there are none (a stray or missing continuation, an overlong form,
// a surrogate, beyond U+10FFFF); `code` is set to its code point.
std::size_t utf8_char(const std::string& text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    const std::size_t length = utf8_sequence_length(byte(0));
    if (length == 0 || at + length > text.size()) return 0;
    static constexpr unsigned char lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    code = byte(0) & lead_bits[length];
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(k) & 0x3F);
    }
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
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
// else 0; `taken` is then how many bytes the escapes stand for.
std::size_t plain_length(const std::string& text, std::size_t at, std::size_t& taken) {
    char32_t code = 0;
    const std::size_t length = utf8_char(text, at, code);
    taken = length == 0 ? 1 : length;
    return length != 0 && !acts_on_terminal(code) ? length : 0;
}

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
            if (quoting && (text[at] == '\\' || text[at] == '"')) out += '\\';
            out.append(text, at, length);
            at += length;
            continue;
        }
        for (std::size_t k = 0; k < taken; ++k) append_escape(out, static_cast<unsigned char>(text[at + k]));
        at += taken;
    }
    return out;
}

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
    return "failed";
}

int target_of(const Options& options, int code) {
    return static_cast<unsigned char>(options.table.target[code - 1][0]);
}

// What the file layer's error numbers mean for a drawing named by a path.
std::string run_error_words(int error_number, Language language) {
    struct Words {
        int number;
        const char* english;
        const char* japanese;
    };
    static const Words words[] = {
        {53, "no such file", "ファイルがありません"},
        {57, "input/output error", "入出力エラーです"},
        {61, "no space left on the device", "ディスクに空きがありません"},
        {62, "the file ends too early", "ファイルが途中で終わっています"},
        {63, "a byte position the file cannot reach", "ファイルのその位置には届きません"},
        {67, "too many open files", "開いているファイルが多すぎます"},
        {70, "the file or its file system is write-protected or in use",
         "ファイルまたはファイルシステムが書き込み禁止か使用中です"},
        {71, "its file system went away (a share lost its connection or was unmounted)",
         "ファイルシステムが切断されました（共有の接続が切れたか、マウントが外れました）"},
        {75, "permission denied", "アクセスが許可されていません"},
        {76, "no such directory", "ディレクトリがありません"},
    };
    std::string text = japanese(language) ? "ファイルのエラーです" : "file error";
    for (const auto& w : words)
        if (w.number == error_number) text = japanese(language) ? w.japanese : w.english;
    return text;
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
            return ja ? "前回の変換が中断されています（jwcolor --resume で完了、jwcolor --rollback で元に戻せます）"
                      : "an earlier conversion was interrupted (jwcolor --resume finishes it, jwcolor --rollback undoes it)";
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
    std::string text;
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
    auto one = [&](const char* label, const std::array<std::int64_t, 7>& counts) {
        std::string text = label;
        for (int code = 1; code <= 6; ++code) text += " " + std::to_string(code) + ":" + std::to_string(counts[code]);
        return text + (ja ? " その他:" : " other:") + std::to_string(counts[0]);
    };
    return one(ja ? "線" : "lines", census.lines) + (ja ? "、" : "; ") + one(ja ? "円" : "circles", census.circles);
}

std::string outcome_text(const DrawingReport& report, const Options& options, Language language) {
    const bool ja = japanese(language);
    const std::string n = std::to_string(report.changed());
    switch (report.status) {
        case DrawingStatus::converted:
            return (ja ? n + " 個を変換しました " : n + " converted ") + changes_text(report, options);
        case DrawingStatus::would_convert:
            return (ja ? n + " 個を変換します（試行のみ） " : n + " would be converted ") + changes_text(report, options);
        case DrawingStatus::unchanged: return ja ? "変更なし" : "unchanged";
        case DrawingStatus::pictured: return (ja ? "図を書きました " : "picture ") + quoted_name(report.picture);
        default: return "";
    }
}

// A name in a JSON object. One that is not UTF-8 cannot be a JSON string:
// it is written with U+FFFD for each byte that does not read, and beside it,
// under key + "_bytes", the name with each byte as the character of the
// same number (U+0000 to U+00FF, as Latin-1 reads it), from which the bytes
// come back whole.
void put_name(nlohmann::ordered_json& object, const std::string& key, const std::string& name) {
    object[key] = name;
    if (is_utf8(name)) return;
    std::string latin1;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            latin1 += c;
        } else {
            latin1 += static_cast<char>(0xC0 | (byte >> 6));
            latin1 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    object[key + "_bytes"] = latin1;
}

}  // namespace

std::string quoted_name(const std::string& name) {
    return needs_quoting(name) ? "\"" + escaped(name, true) + "\"" : name;
}

std::string escaped_text(const std::string& text) { return escaped(text, false); }

bool is_utf8(const std::string& text) {
    char32_t code = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_char(text, at, code);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string reason_text(const DrawingReport& report, Language language) {
    const bool ja = japanese(language);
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
        case Failure::file_system_gone: {
            // Not done, whatever the error it met first; the host's words
            // where a call of the walk met it.
            std::string text = (ja ? "処理していません: " : "not done: ") + run_error_words(71, language);
            if (!report.detail.empty()) text += ": " + escaped_text(lower_first(report.detail));
            if (report.error_number != 0) text += error_number_text(report.error_number, language);
            return text;
        }
        case Failure::no_drawings:
            return ja ? "ディレクトリの下に .jwc の図面がありません" : "no .jwc drawings found";
        // The host's words, and a text of ours that may carry a name.
        case Failure::host_error: return escaped_text(lower_first(report.detail));
        case Failure::header_unreadable:
        case Failure::none: break;
    }
    return "";
}

std::string report_line(const DrawingReport& report, const Options& options, Language language) {
    const bool ja = japanese(language);
    switch (report.status) {
        case DrawingStatus::failed: return "";
        case DrawingStatus::refused:
            return quoted_name(report.file) + (ja ? ": 変換しません: " : ": refused: ") + reason_text(report, language);
        default: break;
    }
    std::string line = quoted_name(report.file) + ": " + counts_text(report, language);
    if (report.census) {
        line += ": " + census_text(*report.census, language);
        if (options.table_given) line += (ja ? "、" : "; ") + outcome_text(report, options, language);
        return line;
    }
    if (options.quiet) return "";
    return line + ": " + outcome_text(report, options, language);
}

std::string failure_line(const DrawingReport& report, Language language) {
    return "jwcolor: " + quoted_name(report.file) + ": " + reason_text(report, language);
}

std::string unlocked_line(const DrawingReport& report, Language language) {
    if (japanese(language))
        return "jwcolor: " + quoted_name(report.file) +
               ": 警告: ロックなしで変換しました（このファイルシステムはロックを保てません）。"
               "ほかの実行が同時に変換していないか確かめてください";
    return "jwcolor: " + quoted_name(report.file) +
           ": warning: converted without a lock (its file system keeps none); "
           "check that no other run converted it at the same time";
}

std::string journal_json(const std::string& file, const char* status) {
    nlohmann::ordered_json object;
    put_name(object, "file", file);
    object["status"] = status;
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string report_json(const DrawingReport& report, const Options& options) {
    nlohmann::ordered_json object;
    put_name(object, "file", report.file);
    object["status"] = status_name(report.status);
    object["variant"] = report.variant.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(report.variant);
    if (report.header_read) {
        object["lines"] = report.lines;
        object["circles"] = report.circles;
    } else {
        object["lines"] = nullptr;
        object["circles"] = nullptr;
    }
    if (report.status == DrawingStatus::refused || report.status == DrawingStatus::failed)
        object["reason"] = reason_text(report, Language::english);
    if (report.error_number != 0) object["error"] = report.error_number;
    if (!report.picture.empty()) put_name(object, "picture", report.picture);
    if (report.unlocked) object["locked"] = false;
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (int code = 1; code <= 6; ++code)
        if (report.changes[code - 1] != 0)
            changes.push_back({{"from", code}, {"to", target_of(options, code)}, {"count", report.changes[code - 1]}});
    object["changes"] = changes;
    if (report.census) {
        auto counts = [](const std::array<std::int64_t, 7>& c) {
            nlohmann::ordered_json by_code;
            for (int code = 1; code <= 6; ++code) by_code[std::to_string(code)] = c[code];
            by_code["other"] = c[0];
            return by_code;
        };
        object["counts"] = {{"lines", counts(report.census->lines)}, {"circles", counts(report.census->circles)}};
    }
    // A name that is no UTF-8 shows its readable part; its _bytes field has
    // it whole.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace jw
