/*
 * Tallies the reports of a run's drawings and turns the totals into an exit status, text for
 * people and a JSON object. Each report goes through note(), which sorts it into one of six
 * outcome counters and adds its colour changes and its length. The other functions only read those
 * totals, so they describe the run as far as it has been noted when they are called. Elapsed time
 * is not stored: it is measured from the summary's start whenever text or JSON is made.
 */
#include "app/run_summary.h"

#include <cstdio>

#include <nlohmann/json.hpp>

namespace jw {

namespace {

double seconds_since(const RunSummary& summary) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - summary.start).count();
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

bool is_run_failure(const DrawingReport& report) {
    return report.status == DrawingStatus::failed ||
           (report.status == DrawingStatus::refused && report.refusal == Refusal::interrupted);
}

void RunSummary::note(const DrawingReport& report, const ConversionTable& table) {
    // Tested before the status, so a drawing refused as interrupted counts under failed and not
    // under refused as well.
    if (is_run_failure(report)) {
        ++failed;
    } else {
        switch (report.status) {
            case DrawingStatus::converted: ++converted; break;
            case DrawingStatus::unchanged: ++unchanged; break;
            case DrawingStatus::would_convert: ++would_convert; break;
            case DrawingStatus::pictured: ++pictured; break;
            case DrawingStatus::refused: ++refused; break;
            case DrawingStatus::failed: break;
        }
    }
    if (report.status == DrawingStatus::converted || report.status == DrawingStatus::would_convert) {
        // Code c has its count at index c - 1, and the target's first byte is the colour number
        // itself, not a digit character: 5 records of code 2 with target byte 3 add 5 to the key
        // {2, 3}.
        for (unsigned code = 1; code <= 6; ++code)
            if (report.changes[code - 1] != 0)
                changes[{code, static_cast<unsigned char>(table.target[code - 1][0])}] += report.changes[code - 1];
        if (report.jww)
            for (const JwwFacts::Change& change : report.jww->changes) changes[{change.from, change.to}] += change.count;
    }
    // Added for every report, refused and failed ones included.
    bytes += report.length;
}

int RunSummary::exit_status() const {
    // One failure outranks any number of refusals.
    if (failed > 0) return status_failed;
    if (refused > 0) return status_refused;
    return 0;
}

std::string summary_lines(const RunSummary& s, const Options& options, Language language) {
    const bool ja = language == Language::japanese;
    const auto n = [](std::int64_t v) { return std::to_string(v); };
    std::string counts;
    // A zero count is dropped unless `always` is set; the separator depends on what is already
    // written, so a dropped count leaves no stray comma.
    const auto add = [&](std::int64_t value, const char* english, const char* japanese, bool always) {
        if (value == 0 && !always) return;
        if (!counts.empty()) counts += ja ? "、" : ", ";
        counts += ja ? std::string(japanese) + " " + n(value) : n(value) + " " + english;
    };
    if (options.svg_directory) {
        add(s.pictured, "pictured", "図", true);
    } else if (options.dry_run) {
        add(s.would_convert, "would be converted", "変換する", true);
    } else if (options.stats) {
        // Counting alone makes no difference between the two outcomes, so they are shown as one
        // sum and the unchanged count is left out below.
        add(s.unchanged + s.would_convert, "counted", "数えた", true);
    } else {
        add(s.converted, "converted", "変換", true);
    }
    if (!options.stats) add(s.unchanged, "unchanged", "変更なし", !options.svg_directory);
    add(s.refused, "refused", "変換しない", true);
    add(s.failed, "failed", "失敗", true);
    // Sums all six outcomes, so the total also covers those the chosen mode doesn't list.
    const std::int64_t drawings = s.converted + s.unchanged + s.would_convert + s.pictured + s.refused + s.failed;
    const std::string seconds = seconds_text(seconds_since(s));
    std::string text = "jwcolor: " + counts +
                       (ja ? "（図面 " + n(drawings) + "、" + n(s.bytes) + " バイト、" + seconds + " 秒）"
                           : " (" + n(drawings) + " drawings, " + n(s.bytes) + " bytes, " + seconds + " s)") +
                       "\n";
    std::string changed;
    // The map is ordered by source colour, then target, which keeps the output order stable.
    for (const auto& [colours, count] : s.changes) {
        if (!changed.empty()) changed += ja ? "、" : ", ";
        changed += n(colours.first) + "→" + n(colours.second) + ": " + n(count);
    }
    if (!changed.empty()) {
        const bool would = options.dry_run;
        text += std::string("jwcolor: ") +
                (ja ? (would ? "変わるレコード: " : "変えたレコード: ") : (would ? "records that would change: " : "records changed: ")) +
                changed + "\n";
    }
    return text;
}

std::string summary_json(const RunSummary& s) {
    nlohmann::ordered_json object;
    object["type"] = "summary";
    object["converted"] = s.converted;
    object["unchanged"] = s.unchanged;
    object["would_convert"] = s.would_convert;
    object["pictured"] = s.pictured;
    object["refused"] = s.refused;
    object["failed"] = s.failed;
    // Made an array explicitly, so that a run without changes gives [] and not null.
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const auto& [colours, count] : s.changes)
        changes.push_back({{"from", colours.first}, {"to", colours.second}, {"count", count}});
    object["changes"] = changes;
    object["bytes"] = s.bytes;
    object["seconds"] = seconds_since(s);
    return object.dump();
}

}  // namespace jw
