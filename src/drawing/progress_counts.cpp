#include "drawing/progress_counts.h"

#include <algorithm>

#include "system/host.h"
#include "system/prompt_lines.h"

namespace jw {

namespace {

// Each printed count makes two changes: the label and the number.
constexpr std::int64_t changes_per_count = 2;

// Detaches the host for a print that no frame may show.
struct HostDetached {
    explicit HostDetached(Console& c) : console(c), host(c.host) { console.host = nullptr; }
    ~HostDetached() { console.host = host; }
    HostDetached(const HostDetached&) = delete;
    HostDetached& operator=(const HostDetached&) = delete;
    Console& console;
    Host* host;
};

}  // namespace

void show_count(Console& console, const ProgressLine& line, Number count) {
    locate(console, line.row, prompt_column);
    print_text(console, *line.label, false);
    print_number(console, count, true);
}

std::int64_t QuietCounts::quiet_records(std::int64_t next, std::int64_t wanted) const {
    if (next > largest_quiet_count) return 0;
    std::int64_t most = std::min(wanted, largest_quiet_count - next + 1);
    if (console.host != nullptr) most = std::min(most, console.host->quiet_changes() / changes_per_count);
    return std::max<std::int64_t>(most, 0);
}

void QuietCounts::catch_up(std::int64_t count) {
    if (count <= shown) return;
    const std::int64_t skipped = count - shown;
    {
        HostDetached quiet(console);
        show_count(console, line, static_cast<Number>(count));
    }
    // The row has changed as often as the skipped prints would have changed it.
    console.row_generation[static_cast<std::size_t>(line.row - 1)] +=
        static_cast<std::uint32_t>((skipped - 1) * changes_per_count);
    if (console.host != nullptr) console.host->changes_made_quietly(skipped * changes_per_count);
    shown = count;
}

void QuietCounts::show(std::int64_t count) {
    catch_up(count - 1);
    show_count(console, line, static_cast<Number>(count));
    shown = count;
}

}  // namespace jw
