#include "drawing/progress_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "system/host.h"
#include "system/prompt_lines.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {
namespace {

// A host that shows a frame at chosen changes: every `period`-th one and
// each one listed. It snapshots the cells of every frame and knows exactly
// which changes are quiet.
struct FrameHost final : Host {
    struct Frame {
        std::int64_t change;
        std::array<Cell, screen_columns * screen_rows> cells;
        bool operator==(const Frame&) const = default;
    };
    std::int64_t period = 0;          // 0: no periodic frames
    std::vector<std::int64_t> listed;  // sorted
    std::int64_t changes = 0;         // called and made quietly
    std::int64_t calls = 0;           // screen_changed calls
    bool overrun = false;             // more changes made quietly than were quiet
    std::vector<Frame> frames;
    const Console* console = nullptr;

    bool due(std::int64_t change) const {
        return (period != 0 && change % period == 0) || std::binary_search(listed.begin(), listed.end(), change);
    }
    int read_key() override { return 0x03; }
    void beep() override {}
    void screen_changed() override {
        ++calls;
        if (due(++changes)) frames.push_back({changes, console->cells});
    }
    std::int64_t quiet_changes() const override {
        std::int64_t next = period != 0 ? (changes / period + 1) * period : INT64_MAX;
        auto later = std::upper_bound(listed.begin(), listed.end(), changes);
        if (later != listed.end()) next = std::min(next, *later);
        return next - changes - 1;
    }
    void changes_made_quietly(std::int64_t count) override {
        if (count > quiet_changes()) overrun = true;
        changes += count;
    }
};

struct HostSetup {
    bool attached;
    std::int64_t period;
    std::vector<std::int64_t> listed;
};

const Text label = text_line_progress;
const ProgressLine line{first_prompt_row, &label};

Console start_console() {
    Console console;
    set_colour(console, 6);
    clear_prompt_lines(console);
    return console;
}

// The per-record model: each record's work, then the print of its count.
template <typename Visit>
void plain_counts(Console& console, std::int64_t visits, Visit&& visit) {
    for (std::int64_t k = 1; k <= visits; ++k) {
        visit(k);
        locate(console, line.row, prompt_column);
        print_text(console, label, false);
        print_number(console, static_cast<Number>(k), true);
    }
}

struct Outcome {
    Console console;
    FrameHost host;
    std::vector<std::int64_t> visited;  // only when kept
    std::int64_t visits_made = 0;
    int error = 0;
};

// Runs one of the two paths over `visits` records, the record `failing`
// raising error 61 in its visit (0: none).
Outcome run(bool fast, const HostSetup& setup, std::int64_t visits, std::int64_t failing, bool keep_visits) {
    Outcome out{start_console(), {}, {}, 0, 0};
    out.host.period = setup.period;
    out.host.listed = setup.listed;
    out.host.console = &out.console;
    if (setup.attached) out.console.host = &out.host;
    auto visit = [&](std::int64_t k) {
        ++out.visits_made;
        if (keep_visits) out.visited.push_back(k);
        if (k == failing) raise_error(61);
    };
    try {
        if (fast)
            count_records(out.console, line, visits, [&](std::int64_t from, std::int64_t n, std::int64_t& done) {
                for (; done < n; ++done) visit(from + done);
            });
        else
            plain_counts(out.console, visits, visit);
    } catch (const RunError& e) {
        out.error = e.error_number;
    }
    out.console.host = nullptr;
    return out;
}

void expect_same(const Outcome& fast, const Outcome& plain) {
    EXPECT_TRUE(fast.console.cells == plain.console.cells);
    EXPECT_EQ(fast.console.row_generation, plain.console.row_generation);
    EXPECT_EQ(fast.console.cursor_row, plain.console.cursor_row);
    EXPECT_EQ(fast.console.cursor_column, plain.console.cursor_column);
    EXPECT_EQ(fast.host.changes, plain.host.changes);
    EXPECT_FALSE(fast.host.overrun);
    ASSERT_EQ(fast.host.frames.size(), plain.host.frames.size());
    for (std::size_t i = 0; i < fast.host.frames.size(); ++i)
        EXPECT_TRUE(fast.host.frames[i] == plain.host.frames[i]) << "frame at change " << plain.host.frames[i].change;
    EXPECT_EQ(fast.visited, plain.visited);
    EXPECT_EQ(fast.visits_made, plain.visits_made);
    EXPECT_EQ(fast.error, plain.error);
}

std::string row_text(const Console& console, int row) {
    std::string text;
    for (int column = 1; column <= screen_columns; ++column) text += static_cast<char>(console.cell(row, column).byte);
    return text;
}

const std::vector<HostSetup> hosts = {
    {false, 0, {}},       // no host: no frame at all
    {true, 1, {}},        // a frame at every change: nothing may be skipped
    {true, 2, {}},        // after every count
    {true, 3, {}},        // alternately after a label and after a count
    {true, 32, {}},       // a clock read every 32 changes
    {true, 0, {1, 5, 6, 201, 1999}},
    {true, 0, {}},        // a host that never shows a frame
};

TEST(ProgressCounts, ScreenFramesAndVisitsAreThoseOfThePlainLoop) {
    for (std::int64_t visits : {0, 1, 2, 9, 10, 99, 100, 1000, 12345}) {
        for (std::size_t h = 0; h < hosts.size(); ++h) {
            // The hosts with a frame at nearly every change keep to the shorter runs.
            if (visits > 1000 && hosts[h].period != 0 && hosts[h].period < 32) continue;
            SCOPED_TRACE("visits " + std::to_string(visits) + ", host " + std::to_string(h));
            expect_same(run(true, hosts[h], visits, 0, true), run(false, hosts[h], visits, 0, true));
        }
    }
}

TEST(ProgressCounts, AnErrorInARecordLeavesTheCountsBeforeIt) {
    for (std::int64_t failing : {1, 2, 3, 16, 17, 100, 1000}) {
        for (std::size_t h = 0; h < hosts.size(); ++h) {
            SCOPED_TRACE("failing " + std::to_string(failing) + ", host " + std::to_string(h));
            Outcome fast = run(true, hosts[h], 5000, failing, true);
            expect_same(fast, run(false, hosts[h], 5000, failing, true));
            EXPECT_EQ(fast.error, 61);
            EXPECT_EQ(fast.visits_made, failing);
        }
    }
}

TEST(ProgressCounts, PrintsOnlyWhereAFrameMayBeShown) {
    // With a frame possible at every 32nd change, one count in 16 is printed.
    Outcome fast = run(true, {true, 32, {}}, 160000, 0, false);
    EXPECT_EQ(fast.host.changes, 320000);
    EXPECT_LE(fast.host.calls, 320000 / 16 + 2);
    EXPECT_EQ(fast.host.frames.size(), 10000u);
}

TEST(ProgressCounts, TheShorterTextAfterTenMillionLeavesTheOldTail) {
    // Frames around the change from " 9999999 " to " 1E+07 ", after the
    // label and after the count, and one late in the run.
    const std::int64_t visits = 10000001;
    const HostSetup setup{true, 0, {2, 19999996, 19999997, 19999998, 19999999, 20000000, 20000001, 20000002}};
    Outcome fast = run(true, setup, visits, 0, false);
    Outcome plain = run(false, setup, visits, 0, false);
    expect_same(fast, plain);
    EXPECT_EQ(fast.host.frames.size(), 8u);
    EXPECT_EQ(row_text(fast.console, first_prompt_row).substr(25, 9), " 1E+07 9 ");
    EXPECT_EQ(fast.console.cell(first_prompt_row, 26).colour, 6);
    // The frame after the count 9999999 shows it whole.
    EXPECT_EQ(row_text(Console{.cells = fast.host.frames[4].cells}, first_prompt_row).substr(25, 9), " 9999999 ");

    // Without a host, and failing on the first record past the change.
    expect_same(run(true, hosts[0], visits, 10000001, false), run(false, hosts[0], visits, 10000001, false));
}

}  // namespace
}  // namespace jw
