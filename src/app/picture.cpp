#include "app/picture.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "app/picture_svg.h"
#include "drawing/selection.h"
#include "platform/host_files.h"
#include "system/file_replacement.h"
#include "system/file_window.h"
#include "system/files.h"
#include "system/host_errors.h"
#include "system/run_error.h"

namespace jw {

namespace {

// The threads of a picture wait for the next loop asleep, not spinning: a
// spinning thread takes the core (or its other half) from the one that is
// sending the picture to the file, which costs the picture more than the
// waking saves. Set before the OpenMP runtime reads its environment, unless
// the user has set it.
__attribute__((constructor(101))) void threads_wait_asleep() { ::setenv("OMP_WAIT_POLICY", "passive", 0); }

// Closes whatever a failed operation left open; a close that fails too has
// nothing to add to the failure before it.
void close_quietly(FileTable& files) {
    while (!files.open.empty()) {
        try {
            close_all_files(files);
        } catch (const RunError&) {
        }
    }
}

// The stroke group of each code byte in each panel.
struct GroupTable {
    std::array<std::uint8_t, 256> before{}, after{};
};

GroupTable group_table(const ConversionTable* table) {
    GroupTable groups;
    for (std::size_t c = 0; c < 256; ++c) {
        const auto before = static_cast<unsigned char>(c);
        const unsigned char after = converted(before, table);
        groups.before[c] = static_cast<std::uint8_t>(code_entry(before));
        groups.after[c] = static_cast<std::uint8_t>(code_entry(after) + (after != before ? 7 : 0));
    }
    return groups;
}

// The work is cut into slices of records of a fixed length, whatever the
// number of threads that share it, so that the picture is the same whatever
// that number: each slice is read and measured on its own, and each stroke
// group of a panel is written as one path for each slice that holds some of
// its records.
constexpr std::size_t slice_records = 2048;

// What one slice of records holds.
struct SliceFacts {
    Extent extent;            // of its lines and whole circles, then of what else reaches beyond
    bool open_arcs = false;   // arcs or ellipses among its records
    CodeCounts before, after;
    std::int64_t changed_lines = 0, changed_circles = 0;
    // The records of each before group, in record order, as their places in
    // the slice: group g's from members[start[g]], count[g] of them.
    std::uint16_t* members = nullptr;
    std::array<std::uint16_t, before_groups> start{}, count{};
};

constexpr std::uint8_t not_drawn = 0xFF;

// The records of a small drawing are read: a mapping and its removal cost
// more than copying them.
constexpr std::size_t least_mapped_records = std::size_t{64} << 10;

// The drawing's records and where they come from: a mapping of the file, or
// a copy that each slice reads for itself.
struct RecordSource {
    Records records;
    GroupTable groups;
    int fd = -1;
    std::int64_t first_offset = 0;
    unsigned char* copy = nullptr;   // null when mapped
};

// Reads slice s into the copy, unless the records are mapped, and takes its
// facts. A file that no longer holds them fails, as a mapped one does (57).
void read_slice(const RecordSource& source, std::size_t s, SliceFacts& facts) {
    const Records& records = source.records;
    const std::size_t first = s * slice_records, end = std::min(records.total(), first + slice_records);
    if (source.copy != nullptr) {
        const std::size_t from = records.offset(first), to = std::min(records.offset(end), records.size);
        std::size_t got = 0;
        while (from + got < to) {
            const ssize_t n = ::pread(source.fd, source.copy + from + got, to - from - got,
                                      static_cast<off_t>(source.first_offset) + static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raise_error(host_transfer_error(errno));
            // Cut short since the guard looked at it: as for a mapping.
            if (n == 0) raise_error(err::device_io_error);
            got += static_cast<std::size_t>(n);
        }
    }
    // The group of each record, not_drawn for one that is not drawn.
    std::array<std::uint8_t, slice_records> group_of;
    for (std::size_t k = first; k < end; ++k) {
        group_of[k - first] = not_drawn;
        const bool line = k < records.line_count;
        const unsigned char code = records.code(k);
        const std::uint8_t before = source.groups.before[code], after = source.groups.after[code];
        ++(line ? facts.before.lines : facts.before.circles)[before];
        ++(line ? facts.after.lines : facts.after.circles)[after % 7];
        (line ? facts.changed_lines : facts.changed_circles) += after >= 7;
        const unsigned char* r = records.record(k);
        if (line) {
            Line shape;
            if (!read_line(r, shape)) continue;
            facts.extent.add(shape.x1, shape.y1);
            facts.extent.add(shape.x2, shape.y2);
        } else {
            const ArcOutline o = arc_outline(r);
            if (!o.drawn) continue;
            if (o.circle) {
                facts.extent.add(o.cx - o.reach, o.cy - o.reach);
                facts.extent.add(o.cx + o.reach, o.cy + o.reach);
            } else {
                facts.open_arcs = true;
            }
        }
        ++facts.count[before];
        group_of[k - first] = before;
    }
    std::array<std::uint16_t, before_groups> next{};
    for (std::size_t g = 0, at = 0; g < before_groups; at += facts.count[g++])
        facts.start[g] = next[g] = static_cast<std::uint16_t>(at);
    for (std::size_t i = 0; i < end - first; ++i)
        if (group_of[i] != not_drawn) facts.members[next[group_of[i]]++] = static_cast<std::uint16_t>(i);
}

// Adds to the extent of slice s the arcs and ellipses that may reach beyond
// `known`, the extent of every line and whole circle: one that lies within
// it whatever its angles cannot widen the drawing's extent, and its
// trigonometry is spared.
void measure_open_arcs(const Records& records, std::size_t s, const Extent& known, SliceFacts& facts) {
    const std::size_t first = std::max(s * slice_records, records.line_count);
    const std::size_t end = std::min(records.total(), s * slice_records + slice_records);
    for (std::size_t k = first; k < end; ++k) {
        const unsigned char* r = records.record(k);
        const ArcOutline o = arc_outline(r);
        if (!o.drawn || o.circle) continue;
        if (o.cx - o.reach >= known.min_x && o.cx + o.reach <= known.max_x && o.cy - o.reach >= known.min_y &&
            o.cy + o.reach <= known.max_y)
            continue;
        Arc shape;
        read_arc(r, shape);
        add_arc_extent(facts.extent, shape);
    }
}

void add_counts(CodeCounts& to, const CodeCounts& from) {
    for (std::size_t i = 0; i < 7; ++i) {
        to.lines[i] += from.lines[i];
        to.circles[i] += from.circles[i];
    }
}

// The threads for a drawing of so many records: one for a small one, where
// starting threads costs more than they save; otherwise one for each 8192
// records, at most eight and at most the processors this thread may run on;
// or as asked.
int threads_for(std::size_t records, unsigned asked) {
    if (asked != 0) return static_cast<int>(std::min(asked, 64U));
    const std::size_t by_size = records / (4 * slice_records) + 1;
    if (by_size == 1) return 1;
    return static_cast<int>(std::min<std::size_t>({static_cast<std::size_t>(omp_get_num_procs()), 8, by_size}));
}

// A loop shared by threads: the first failure is kept and raised again once
// every thread is done; after it, the rest of the loop is skipped.
class SharedFailure {
public:
    template <typename Work>
    void run(Work&& work) {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
            work();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true);
        }
    }
    void raise_if_failed() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::exception_ptr error_;
};

// While threads share the work, every signal but those of a thread's own
// faults is blocked in the thread that starts them, so that the threads the
// runtime starts for it (which keep the mask they start with) leave the
// program's stop signals to the thread that runs the program.
class SignalsToTheProgram {
public:
    explicit SignalsToTheProgram(bool shared) : shared_(shared) {
        if (!shared_) return;
        sigset_t all;
        sigfillset(&all);
        for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
        pthread_sigmask(SIG_SETMASK, &all, &before_);
    }
    SignalsToTheProgram(const SignalsToTheProgram&) = delete;
    SignalsToTheProgram& operator=(const SignalsToTheProgram&) = delete;
    ~SignalsToTheProgram() {
        if (shared_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }

private:
    bool shared_;
    sigset_t before_{};
};

// A guard over the mapped records for the thread that reads them; a fault
// (the file cut under the mapping) is kept in `faulted`.
class ThreadGuard {
public:
    ThreadGuard(const ReadMapping& mapping, std::atomic<bool>& faulted) : faulted_(faulted) {
        if (mapping.base != nullptr) begin_guard_over(guard_, mapping), active_ = true;
    }
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;
    ~ThreadGuard() {
        if (!active_) return;
        end_guard(guard_);
        if (guard_.faulted) faulted_.store(true);
    }

private:
    WindowGuard guard_;
    bool active_ = false;
    std::atomic<bool>& faulted_;
};

// The pieces go to the file in their order. Each piece is written into a
// chunk of a ring, piece i into chunk i % ring; the chunks written wait in
// line and go to the file in one call once a quarter of a mebibyte or so
// has gathered, or before the ring could come round to one of them again.
class PieceWriter {
public:
    PieceWriter(FileReplacement& out, int threads)
        : out_(out), ring_(std::max<std::size_t>(64, 8 * static_cast<std::size_t>(threads))),
          most_waiting_(ring_ - 4 * static_cast<std::size_t>(threads)), chunks_(ring_) {}

    Chunk& chunk_of(std::size_t piece) {
        Chunk& chunk = chunks_[piece % ring_];
        chunk.clear();
        return chunk;
    }
    // Piece `piece`'s chunk is written; called for each piece in order.
    void done(std::size_t piece) {
        const Chunk& chunk = chunks_[piece % ring_];
        if (chunk.size() > 0) waiting_.push_back({chunk.data(), chunk.size()});
        waiting_bytes_ += chunk.size();
        if (waiting_bytes_ >= send_size || waiting_.size() >= most_waiting_) flush();
    }
    void flush() {
        out_.write(waiting_.data(), waiting_.size());
        waiting_.clear();
        waiting_bytes_ = 0;
    }

private:
    static constexpr std::size_t send_size = 256 * 1024;
    FileReplacement& out_;
    const std::size_t ring_, most_waiting_;
    std::vector<Chunk> chunks_;
    std::vector<FileReplacement::Part> waiting_;
    std::size_t waiting_bytes_ = 0;
};

// Checks the drawing as the command line's conversions do, through one
// opening, read only and mapped, which stays open for the records when the
// drawing is to be pictured. A file that cannot be opened so is checked
// through openings of its own, which find and report why; nothing stays
// open then, nor after a refusal.
CheckedDrawing check_for_picture(FileTable& files, const std::string& path) {
    try {
        open_host_byte_reading(files, path, 1);
    } catch (const RunError&) {
        close_quietly(files);
    }
    if (!files.open.empty() && !files.open.at(1).window.mappable) close_quietly(files);
    if (files.open.empty()) return check_drawing_file(files, path, NameKind::host_path);
    const CheckedDrawing checked = check_open_drawing(files, true);
    if (checked.refusal != Refusal::none) close_quietly(files);
    return checked;
}

}  // namespace

std::string picture_path(const std::string& dir, const std::string& drawing_path) {
    std::string name = host_file_name(drawing_path);
    if (name.size() > 4) {
        std::string extension = name.substr(name.size() - 4);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (extension == ".jwc") name.resize(name.size() - 4);
    }
    if (dir.empty()) return name + ".svg";
    return host_path_in(dir, name + ".svg");
}

PictureSummary write_picture(const std::string& drawing_path, const std::string& svg_path,
                             const DisplayColourTable& colours, const ConversionTable* table, unsigned threads) {
    std::array<int, 6> hues{};
    for (std::size_t i = 0; i < 6; ++i) hues[i] = hue_of(colours.colour[i]);

    PictureSummary summary;
    // The drawing's opening, read only, kept while its records are read.
    FileTable files;
    const struct Closing {
        FileTable& files;
        ~Closing() { close_quietly(files); }
    } closing{files};
    const CheckedDrawing checked = check_for_picture(files, drawing_path);
    summary.header = checked.header;
    summary.raw = checked.raw;
    summary.refusal = checked.refusal;
    if (summary.refusal != Refusal::none) return summary;

    RecordSource source;
    Records& records = source.records;
    source.groups = group_table(table);
    source.first_offset = summary.header.first_position;
    records.line_count = static_cast<std::size_t>(visit_count(summary.header.line_count));
    records.circle_count = static_cast<std::size_t>(visit_count(summary.header.circle_count));
    // The records lie from the header's end up to the last colour code the
    // walk visits.
    if (const auto last = last_colour_position(summary.header))
        records.size = static_cast<std::size_t>(*last - summary.header.first_position);

    // The records come through the check's opening, or one of their own
    // where the check needed openings of its own.
    struct Descriptor {
        int fd = -1;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } own;
    if (records.size > 0) {
        if (!files.open.empty()) {
            source.fd = files.open.at(1).handle;
        } else {
            own.fd = ::open(drawing_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (own.fd < 0) raise_error(host_open_error(errno, FileMode::reading));
            source.fd = own.fd;
        }
    }
    struct Mapped {
        ReadMapping mapping;
        ~Mapped() { unmap_reading(mapping); }
    } mapped;
    std::unique_ptr<unsigned char[]> copy;
    if (records.size >= least_mapped_records &&
        map_for_reading(mapped.mapping, source.fd, static_cast<std::uint64_t>(source.first_offset), records.size)) {
        records.bytes = mapped.mapping.bytes;
    } else if (records.size > 0) {
        copy.reset(new unsigned char[records.size]);
        records.bytes = source.copy = copy.get();
    }

    const std::size_t slice_count = (records.total() + slice_records - 1) / slice_records;
    std::vector<SliceFacts> slices(slice_count);
    // The room of the slices' members, left as it is until each slice is
    // read: fresh memory is first touched by the thread that reads the slice.
    const std::unique_ptr<std::uint16_t[]> members(new std::uint16_t[slice_records * slice_count]);
    for (std::size_t s = 0; s < slice_count; ++s) slices[s].members = members.get() + slice_records * s;

    const int team = threads_for(records.total(), threads);
    const bool shared = team > 1;
    const SignalsToTheProgram signals(shared);
    SharedFailure failure;
    std::atomic<bool> faulted{false};
    const auto n = static_cast<std::ptrdiff_t>(slice_count);

    // Each slice read and measured by its lines and whole circles.
#pragma omp parallel num_threads(team) if (shared)
    {
        const ThreadGuard guard(mapped.mapping, faulted);
#pragma omp for schedule(dynamic)
        for (std::ptrdiff_t s = 0; s < n; ++s)
            failure.run([&] { read_slice(source, static_cast<std::size_t>(s), slices[static_cast<std::size_t>(s)]); });
    }
    failure.raise_if_failed();
    if (faulted.load()) raise_error(err::device_io_error);
    // The drawing is closed once its records are read; a mapping outlives
    // the descriptor it was made from.
    close_quietly(files);
    if (own.fd >= 0) ::close(std::exchange(own.fd, -1));

    // Then by the arcs that may reach beyond those.
    Extent known;
    for (const SliceFacts& facts : slices) known.add(facts.extent);
#pragma omp parallel num_threads(team) if (shared)
    {
        const ThreadGuard guard(mapped.mapping, faulted);
#pragma omp for schedule(dynamic)
        for (std::ptrdiff_t s = 0; s < n; ++s) {
            SliceFacts& facts = slices[static_cast<std::size_t>(s)];
            if (facts.open_arcs) measure_open_arcs(records, static_cast<std::size_t>(s), known, facts);
        }
    }
    if (faulted.load()) raise_error(err::device_io_error);

    PictureFacts facts;
    facts.slices.resize(slice_count);
    for (std::size_t s = 0; s < slice_count; ++s) {
        const SliceFacts& slice = slices[s];
        facts.extent.add(slice.extent);
        add_counts(facts.before, slice.before);
        add_counts(facts.after, slice.after);
        facts.changed_lines += slice.changed_lines;
        facts.changed_circles += slice.changed_circles;
        facts.slices[s] = {s * slice_records, slice.members, slice.start, slice.count};
    }
    summary.before = facts.before;
    summary.after = table ? facts.after : facts.before;
    summary.changed_lines = facts.changed_lines;
    summary.changed_circles = facts.changed_circles;

    std::array<Transform, 2> transforms;
    const std::vector<Piece> pieces = plan_picture(facts, host_file_name(drawing_path), hues, table, transforms);
    FileReplacement picture(svg_path, 0666, Durability::page_cache);
    PieceWriter writer(picture, team);
    // The pieces in runs of a few for each thread: each run's pieces are
    // written by whichever thread takes them, then sent in their order.
    const std::size_t run_length = 4 * static_cast<std::size_t>(team);
    for (std::size_t first = 0; first < pieces.size(); first += run_length) {
        const std::size_t last = std::min(pieces.size(), first + run_length);
        const auto count = static_cast<std::ptrdiff_t>(last - first);
#pragma omp parallel num_threads(team) if (shared && count > 1)
        {
            const ThreadGuard guard(mapped.mapping, faulted);
#pragma omp for schedule(dynamic)
            for (std::ptrdiff_t i = 0; i < count; ++i) {
                const std::size_t piece = first + static_cast<std::size_t>(i);
                failure.run([&] { write_piece(writer.chunk_of(piece), records, pieces[piece]); });
            }
        }
        failure.raise_if_failed();
        for (std::size_t piece = first; piece < last; ++piece) writer.done(piece);
    }
    failure.raise_if_failed();
    writer.flush();
    if (faulted.load()) raise_error(err::device_io_error);
    picture.commit();
    return summary;
}

}  // namespace jw
