#include "app/batch_report.h"

#include <nlohmann/json.hpp>

namespace jw {

namespace {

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
std::string run_error_text(int error_number, Language language) {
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
        {75, "permission denied", "アクセスが許可されていません"},
        {76, "no such directory", "ディレクトリがありません"},
    };
    std::string text = japanese(language) ? "ファイルのエラーです" : "file error";
    for (const auto& w : words)
        if (w.number == error_number) text = japanese(language) ? w.japanese : w.english;
    return text + (japanese(language) ? "（エラー " : " (error ") + std::to_string(error_number) +
           (japanese(language) ? "）" : ")");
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
        case DrawingStatus::pictured: return (ja ? "図を書きました " : "picture ") + report.picture;
        default: return "";
    }
}

}  // namespace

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
            return ja ? "バックアップ " + report.detail + " がすでにあるため変換しません"
                      : "backup " + report.detail + " already exists, not converted";
        case Failure::backup_failed:
            return (ja ? "バックアップを書けないため変換しません: " : "backup could not be written, not converted: ") +
                   report.detail;
        case Failure::sync_failed:
            return (ja ? "変換しましたが、ディスクへの書き込みを確かめられません: "
                       : "converted, but it could not be put on stable storage: ") +
                   report.detail;
        case Failure::run_error: return run_error_text(report.error_number, language);
        case Failure::host_error: return report.detail;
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
            return report.file + (ja ? ": 変換しません: " : ": refused: ") + reason_text(report, language);
        default: break;
    }
    std::string line = report.file + ": " + counts_text(report, language);
    if (report.census) {
        line += ": " + census_text(*report.census, language);
        if (options.table_given) line += (ja ? "、" : "; ") + outcome_text(report, options, language);
        return line;
    }
    if (options.quiet) return "";
    return line + ": " + outcome_text(report, options, language);
}

std::string failure_line(const DrawingReport& report, Language language) {
    return "jwcolor: " + report.file + ": " + reason_text(report, language);
}

std::string report_json(const DrawingReport& report, const Options& options) {
    nlohmann::ordered_json object;
    object["file"] = report.file;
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
    if (!report.picture.empty()) object["picture"] = report.picture;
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
    // A file name that is no UTF-8 keeps its readable part.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace jw
