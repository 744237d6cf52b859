#include "app/picture.h"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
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

// The threads of a picture wait for their turn asleep, not spinning: on a
// machine whose processors are shared, a spinning thread takes the time of
// the one that is writing, and a picture's threads took milliseconds to
// start at all. Set before the OpenMP runtime reads its environment, unless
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

// The records are taken in slices of a fixed length: each slice is read and
// measured on its own, while its bytes are in the cache, and each stroke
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

// What gathers in the buffer before it goes to the file.
constexpr std::size_t send_size = std::size_t{256} << 10;

// A drawing of fewer records is pictured by the thread that runs the
// program: starting threads would cost more than they save.
constexpr std::size_t least_shared_records = std::size_t{48} << 10;

// The threads for a picture of so many records: one for a small one,
// otherwise one for each 12 slices and two more, at most as many as OpenMP
// offers (the processors this process may run on, or OMP_NUM_THREADS). Each
// thread the team holds costs its waking at every loop, which a thread for
// fewer records does not win back.
int threads_for(std::size_t records) {
    if (records < least_shared_records) return 1;
    const std::size_t by_size = records / (12 * slice_records) + 2;
    return static_cast<int>(std::min(by_size, static_cast<std::size_t>(std::max(1, omp_get_max_threads()))));
}

// A loop shared by threads: the first failure is kept and raised again once
// every thread is done; after it, the rest of the loop is skipped.
class SharedFailure {
public:
    template <typename Work>
    void run(Work&& work) {
        if (failed()) return;
        try {
            work();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
            failed_.store(true);
        }
    }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }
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

// A guard over the mapped records for the thread that reads them (a guard
// holds for its own thread only); a fault, the file cut short under the
// mapping, is kept in `faulted`.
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

// The pieces in runs of records, in their order: a run is written by one
// thread into its own buffer and goes to the file when the runs before it
// have gone. About four runs for each thread, of 4096 to 16384 records: a
// run of fewer costs more in waiting for its turn than it saves in starting
// the file sooner.
std::vector<std::size_t> run_ends(const std::vector<Piece>& pieces, std::size_t records, int team) {
    const std::size_t run_records =
        std::clamp(records / (4 * static_cast<std::size_t>(team)), std::size_t{4096}, std::size_t{16384});
    std::vector<std::size_t> ends;
    std::size_t held = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        held += pieces[i].member_count;
        if (held >= run_records) ends.push_back(i + 1), held = 0;
    }
    if (ends.empty() || ends.back() != pieces.size()) ends.push_back(pieces.size());
    return ends;
}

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
        if (extension == ".jwc" || extension == ".jww") name.resize(name.size() - 4);
    }
    if (dir.empty()) return name + ".svg";
    return host_path_in(dir, name + ".svg");
}

PictureSummary write_picture(const std::string& drawing_path, const std::string& svg_path,
                             const DisplayColourTable& colours, const ConversionTable* table) {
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
    const std::unique_ptr<std::uint16_t[]> members(new std::uint16_t[slice_records * slice_count]);
    for (std::size_t s = 0; s < slice_count; ++s) slices[s].members = members.get() + slice_records * s;

    // A mapped drawing cut short under the picture faults: each thread's
    // guard keeps that, and the picture is refused (57) once the records are
    // done with. Only mapped records are shared by threads: a copy is read
    // slice by slice by the thread that reads its records.
    const int team = mapped.mapping.base != nullptr ? threads_for(records.total()) : 1;
    const bool shared = team > 1;
    const SignalsToTheProgram signals(shared);
    SharedFailure failure;
    std::atomic<bool> faulted{false};
    const auto n = static_cast<std::ptrdiff_t>(slice_count);

    // Each slice read and measured by its lines and whole circles.
#pragma omp parallel num_threads(team) if (shared)
    {
        const ThreadGuard guard(mapped.mapping, faulted);
#pragma omp for schedule(dynamic, 4)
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
#pragma omp for schedule(dynamic, 4)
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
    if (!shared) {
        // The pieces go into one buffer, which goes to the file in one call
        // each time it holds a quarter of a mebibyte or so: small enough to
        // stay in the cache beside the records being read.
        const ThreadGuard guard(mapped.mapping, faulted);
        Chunk out;
        for (const Piece& piece : pieces) {
            write_piece(out, records, piece);
            if (out.size() >= send_size) {
                picture.write(out.data(), out.size());
                out.clear();
            }
        }
        picture.write(out.data(), out.size());
    } else {
        // The runs of pieces are taken by the threads in their order; each
        // is written into its thread's buffer, which goes to the file once
        // every run before it has gone. So the file grows from the first
        // runs while the later ones are being written, and holds the same
        // bytes as from one thread.
        const std::vector<std::size_t> ends = run_ends(pieces, records.total(), team);
        const auto runs = static_cast<std::ptrdiff_t>(ends.size());
        std::atomic<std::ptrdiff_t> formatted{0};
        // The mapping as the guards see it: a thread that joins late, once
        // the mapping is gone, guards a range it never reads.
        const ReadMapping guarded = mapped.mapping;
#pragma omp parallel num_threads(team)
        {
            const ThreadGuard guard(guarded, faulted);
            Chunk out;
#pragma omp for schedule(dynamic, 1) ordered
            for (std::ptrdiff_t j = 0; j < runs; ++j) {
                const std::size_t first = j == 0 ? 0 : ends[static_cast<std::size_t>(j - 1)];
                failure.run([&] {
                    for (std::size_t i = first; i < ends[static_cast<std::size_t>(j)]; ++i)
                        write_piece(out, records, pieces[i]);
                });
                // Once the last run is written, the records are done with:
                // their mapping goes (which takes milliseconds for a large
                // drawing) while the runs still waiting are sent.
                if (formatted.fetch_add(1) + 1 == runs) unmap_reading(mapped.mapping);
#pragma omp ordered
                failure.run([&] { picture.write(out.data(), out.size()); });
                out.clear();
            }
        }
        failure.raise_if_failed();
    }
    if (faulted.load()) raise_error(err::device_io_error);
    picture.commit();
    return summary;
}

}  // namespace jw
