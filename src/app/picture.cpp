#include "app/picture.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "drawing/selection.h"
#include "platform/host_files.h"
#include "system/files.h"
#include "system/items.h"
#include "system/run_error.h"

namespace jw {

namespace {

// ---------------------------------------------------------------------------
// Failures of the picture's own files, sorted into the error numbers the file
// layer gives the same failures: the opening of the drawing for reading, the
// creation of a new file and a transfer.
// ---------------------------------------------------------------------------
int create_error(int code) {
    switch (code) {
        case ENOENT: case ENOTDIR: case ELOOP: return 76;
        case EACCES: case EPERM: case EISDIR: return 75;
        case EROFS: case ETXTBSY: case EBUSY: case EAGAIN: return 70;
        case ENOSPC: case EDQUOT: case EMLINK: return 67;
        case EIO: return 57;
        default: return 75;
    }
}

int open_error(int code) {
    switch (code) {
        case ENOTDIR: case ELOOP: return 76;
        case EACCES: case EPERM: case EISDIR: return 75;
        case EROFS: case ETXTBSY: case EBUSY: case EAGAIN: return 70;
        case EIO: return 57;
        default: return 53;
    }
}

int transfer_error(int code) {
    switch (code) {
        case ENOSPC: case EDQUOT: case EFBIG: return 61;
        case EIO: return 57;
        case EROFS: return 70;
        default: return 75;
    }
}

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

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
float f32_at(const unsigned char* p) { return std::bit_cast<float>(u32_at(p)); }
std::uint16_t u16_at(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Entry 0..5 for codes 1..6, 6 for every other byte.
std::size_t code_entry(unsigned char code) { return code >= 1 && code <= 6 ? code - 1U : 6U; }

// ---------------------------------------------------------------------------
// Geometry, in paper coordinates (x to the right, y upwards).
// ---------------------------------------------------------------------------
constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180.0;

// Angles of a circle record in their own unit, 1/65536 degree; a whole turn.
constexpr std::int64_t turn = std::int64_t{360} << 16;

struct Line {
    float x1, y1, x2, y2;
};

// A circle record as it is drawn: a circle from its centre and radius, an
// ellipse or an arc from the points where its path starts and where it goes
// (half way round for a whole ellipse) and its half axes.
struct Arc {
    enum Form : std::uint8_t { circle, whole_ellipse, small_arc, large_arc };
    double x, y;             // a circle's centre; otherwise where the path starts
    double to_x, to_y;       // where the path goes
    double a, b;             // the two half axes (a circle: a is the radius)
    double tilt_degrees;     // counter-clockwise
    Form form;
};

struct Extent {
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    void add(double x, double y) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    bool empty() const { return !(min_x <= max_x); }
};

// An ellipse of half axes a and b about (cx, cy), tilted by the angle whose
// cosine and sine are given; at() is its point at the parameter angle whose
// cosine and sine are c and s.
struct Ellipse {
    double cx, cy, a, b, cos_tilt, sin_tilt;
    void at(double c, double s, double& x, double& y) const {
        x = cx + a * c * cos_tilt - b * s * sin_tilt;
        y = cy + a * c * sin_tilt + b * s * cos_tilt;
    }
};

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

// The points of an arc (not a whole one) that reach furthest along x and
// along y, as far as they lie on it; its end points are added apart. The
// arc runs counter-clockwise from the parameter direction (cs, ss) to (ce,
// se), through more than half a turn when large. A direction lies on it when
// it is on the arc's side of both ends, or, for a large arc, when it does
// not lie inside the short way back.
void add_arc_extremes(Extent& extent, const Ellipse& e, double cs, double ss, double ce, double se, bool large) {
    const auto add_if_on_arc = [&](double ux, double uy, double x, double y) {
        const bool on = large ? !(cross(ce, se, ux, uy) > 0 && cross(ux, uy, cs, ss) > 0)
                              : cross(cs, ss, ux, uy) >= 0 && cross(ux, uy, ce, se) >= 0;
        if (on) extent.add(x, y);
    };
    // Furthest along x at the parameter direction (a cos tilt, -b sin tilt)
    // and its opposite, half_width from the centre; along y at (a sin tilt,
    // b cos tilt) and its opposite, half_height from it.
    const double c = e.cos_tilt, s = e.sin_tilt;
    const double half_width = std::sqrt(e.a * e.a * c * c + e.b * e.b * s * s);
    const double half_height = std::sqrt(e.a * e.a * s * s + e.b * e.b * c * c);
    const double skew = (e.a * e.a - e.b * e.b) * s * c;
    if (half_width > 0) {
        const double dy = skew / half_width;
        add_if_on_arc(e.a * c, -e.b * s, e.cx + half_width, e.cy + dy);
        add_if_on_arc(-e.a * c, e.b * s, e.cx - half_width, e.cy - dy);
    }
    if (half_height > 0) {
        const double dx = skew / half_height;
        add_if_on_arc(e.a * s, e.b * c, e.cx + dx, e.cy + half_height);
        add_if_on_arc(-e.a * s, -e.b * c, e.cx - dx, e.cy - half_height);
    }
}

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

unsigned char converted(unsigned char code, const ConversionTable* table) {
    if (table == nullptr || code < 1 || code > 6) return code;
    const Text& target = table->target[code - 1U];
    return target.empty() ? code : static_cast<unsigned char>(target[0]);
}

// An angle of a circle record: a 32-bit value whose high 16 bits are the
// whole degrees. Readers of the format agree on those and differ on the low
// 16 bits; here the value is read as one signed 32-bit number of 1/65536
// degree, so the low half is the fraction of a degree.
std::int64_t angle_at(const unsigned char* p) { return static_cast<std::int32_t>(u32_at(p)); }

// The cosine and sine of an angle in 1/65536 degree: those of its whole
// degrees from a table, turned on by the fraction through short series
// (under a degree, so that the terms left out are below 1e-20): cheaper
// than the library's sincos, and as exact for a picture.
struct Turning {
    double cos, sin;
};

// An angle in 1/65536 degree brought into one turn, 0 up to 360 degrees;
// the division only for one outside a turn either way.
std::int64_t within_turn(std::int64_t angle) {
    if (angle >= 0 && angle < turn) return angle;
    if (angle < 0 && angle >= -turn) return angle + turn;
    angle %= turn;
    return angle < 0 ? angle + turn : angle;
}

Turning turning(std::int64_t angle) {
    const std::int64_t a = within_turn(angle);
    static const std::array<Turning, 360> whole_degrees = [] {
        std::array<Turning, 360> table{};
        for (std::size_t d = 0; d < 360; ++d) sincos(static_cast<double>(d) * degree, &table[d].sin, &table[d].cos);
        return table;
    }();
    const Turning& w = whole_degrees[static_cast<std::size_t>(a >> 16)];
    const double x = static_cast<double>(a & 0xFFFF) * (degree / 65536.0), x2 = x * x;
    const double s = x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42)));
    const double c = 1 - x2 / 2 * (1 - x2 / 12 * (1 - x2 / 30 * (1 - x2 / 56)));
    return {w.cos * c - w.sin * s, w.sin * c + w.cos * s};
}

// A line record as it is drawn; false when a value is no finite number (no
// shape then).
bool read_line(const unsigned char* r, Line& line) {
    line = {f32_at(r), f32_at(r + 4), f32_at(r + 8), f32_at(r + 12)};
    return finite({line.x1, line.y1, line.x2, line.y2});
}

// A circle record as it is drawn, its trigonometry done once: the cosine and
// sine of its tilt when it has one, and of its start and its end; false when
// a value is no finite number. With an extent, its extent is added.
bool read_arc(const unsigned char* r, Arc& arc, Extent* extent) {
    const double radius = std::fabs(static_cast<double>(f32_at(r + 8)));
    Ellipse e{f32_at(r), f32_at(r + 4), radius, radius * u16_at(r + 12) / 10000.0, 1.0, 0.0};
    if (!finite({e.cx, e.cy, e.a, e.b})) return false;
    const std::int64_t start = angle_at(r + 14), end = angle_at(r + 18), tilt = angle_at(r + 22);
    const std::int64_t sweep = within_turn(end - start);
    // A start equal to the end is a whole circle or ellipse; so is one that
    // goes the whole way round (0 to 360).
    const bool whole = sweep == 0;
    arc.a = e.a;
    arc.b = e.b;
    arc.tilt_degrees = static_cast<double>(tilt) / 65536.0;
    if (whole && e.a == e.b) {   // a circle is drawn from its centre
        arc.form = Arc::circle;
        arc.x = e.cx;
        arc.y = e.cy;
        if (extent) {
            extent->add(e.cx - e.a, e.cy - e.a);
            extent->add(e.cx + e.a, e.cy + e.a);
        }
        return true;
    }
    if (tilt != 0) {
        const Turning t = turning(tilt);
        e.cos_tilt = t.cos;
        e.sin_tilt = t.sin;
    }
    const Turning from = turning(start);
    const double cs = from.cos, ss = from.sin;
    e.at(cs, ss, arc.x, arc.y);
    if (whole) {
        // Half way round lies opposite the start, through the centre.
        arc.form = Arc::whole_ellipse;
        arc.to_x = 2 * e.cx - arc.x;
        arc.to_y = 2 * e.cy - arc.y;
        if (extent) {
            const double c = e.cos_tilt, s = e.sin_tilt;
            const double half_width = std::sqrt(e.a * e.a * c * c + e.b * e.b * s * s);
            const double half_height = std::sqrt(e.a * e.a * s * s + e.b * e.b * c * c);
            extent->add(e.cx - half_width, e.cy - half_height);
            extent->add(e.cx + half_width, e.cy + half_height);
        }
        return true;
    }
    const bool large = sweep > turn / 2;
    arc.form = large ? Arc::large_arc : Arc::small_arc;
    const Turning to = turning(start + sweep);
    const double ce = to.cos, se = to.sin;
    e.at(ce, se, arc.to_x, arc.to_y);
    if (extent) {
        extent->add(arc.x, arc.y);
        extent->add(arc.to_x, arc.to_y);
        add_arc_extremes(*extent, e, cs, ss, ce, se, large);
    }
    return true;
}

// ---------------------------------------------------------------------------
// The drawing's records mapped from its file, read-only and private: no
// copy is made of them. A file that shrinks while it is mapped would make
// a read of a page beyond its new end raise SIGBUS; while a mapping is in
// use a handler replaces such a page by zeros and marks the mapping
// faulted, and the picture fails (error 57, as a mapped read of the file
// layer does). A fault elsewhere goes to the handler that was there before.
// ---------------------------------------------------------------------------
std::atomic<std::uintptr_t> guarded_begin{0}, guarded_end{0};
std::atomic<bool> guarded_faulted{false};
struct sigaction handler_before_mapping {};
std::uintptr_t mapping_page_size = 4096;

void on_mapping_fault(int signal_number, siginfo_t* info, void*) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code > 0 && address >= guarded_begin.load() && address < guarded_end.load()) {
        void* page = reinterpret_cast<void*>(address & ~(mapping_page_size - 1));
        const int saved = errno;
        void* zeros = ::mmap(page, mapping_page_size, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        errno = saved;
        if (zeros != MAP_FAILED) {
            guarded_faulted.store(true);
            return;
        }
    }
    // Not a fault of ours: the former handler takes it when the access is
    // repeated on return.
    sigaction(signal_number, &handler_before_mapping, nullptr);
}

// The fewest bytes of records that are mapped rather than read.
constexpr std::size_t least_mapped_records = std::size_t{64} << 10;

class DrawingMapping {
public:
    // Maps the `size` bytes at `offset` of the file when it is a regular
    // file that holds them all and is no sparse file on tmpfs (whose holes
    // a mapping would fill); otherwise bytes() is null and the bytes are to
    // be read.
    DrawingMapping(int fd, std::int64_t offset, std::size_t size) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || offset < 0 ||
            static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(offset) + size)
            return;
        struct statfs fs {};
        if (::fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC &&
            static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size))
            return;
        if (const long page = ::sysconf(_SC_PAGESIZE); page > 0) mapping_page_size = static_cast<std::uintptr_t>(page);
        const auto start = static_cast<std::uint64_t>(offset) & ~static_cast<std::uint64_t>(mapping_page_size - 1);
        length_ = static_cast<std::size_t>(static_cast<std::uint64_t>(offset) - start) + size;
        void* base = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (base == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(base);
        bytes_ = base_ + (static_cast<std::uint64_t>(offset) - start);
        guarded_faulted.store(false);
        guarded_begin.store(reinterpret_cast<std::uintptr_t>(base_));
        guarded_end.store(reinterpret_cast<std::uintptr_t>(base_) + length_);
        struct sigaction action {};
        action.sa_sigaction = on_mapping_fault;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &handler_before_mapping);
    }
    DrawingMapping(const DrawingMapping&) = delete;
    DrawingMapping& operator=(const DrawingMapping&) = delete;
    ~DrawingMapping() {
        if (base_ == nullptr) return;
        sigaction(SIGBUS, &handler_before_mapping, nullptr);
        guarded_begin.store(0);
        guarded_end.store(0);
        ::munmap(base_, length_);
    }
    const unsigned char* bytes() const { return bytes_; }
    bool faulted() const { return base_ != nullptr && guarded_faulted.load(); }

private:
    unsigned char* base_ = nullptr;
    const unsigned char* bytes_ = nullptr;
    std::size_t length_ = 0;
};

// What a circle record is at a glance: whether it is drawn (as read_arc
// draws it), whether it is a whole circle, whose extent is its centre and
// radius, and how far it can reach from its centre whatever its angles and
// tilt: the longer half axis.
struct ArcOutline {
    bool drawn, circle;
    double cx, cy, reach;
};

ArcOutline arc_outline(const unsigned char* r) {
    const double cx = f32_at(r), cy = f32_at(r + 4);
    const double a = std::fabs(static_cast<double>(f32_at(r + 8)));
    const double b = a * u16_at(r + 12) / 10000.0;
    ArcOutline o{finite({cx, cy, a, b}), false, cx, cy, std::max(a, b)};
    o.circle = a == b && within_turn(angle_at(r + 18) - angle_at(r + 14)) == 0;
    return o;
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

// The drawing's records: the bytes of the drawing from the first record up
// to the last colour code the walk visits (the guard has seen that it lies
// inside the file), mapped from the file or read into memory; each shape is
// read from them again where it is written. That costs less than keeping
// the shapes: a record's trigonometry takes less time than the fresh memory
// that would hold its result. The records of each kind follow one another, lines first; record
// k counts the lines from 0 and the circles after them.
struct Records {
    const unsigned char* bytes = nullptr;
    bool mapped = false;    // the bytes are a mapping of the file; otherwise each slice reads its own
    std::size_t size = 0;   // bytes held
    GroupTable groups;
    std::size_t line_count = 0, circle_count = 0;

    std::size_t total() const { return line_count + circle_count; }
    // Where record k starts among the bytes.
    std::size_t offset(std::size_t k) const {
        return k < line_count ? static_cast<std::size_t>(line_record_size) * k
                              : static_cast<std::size_t>(line_record_size) * line_count +
                                    static_cast<std::size_t>(circle_record_size) * (k - line_count);
    }
    const unsigned char* record(std::size_t k) const { return bytes + offset(k); }
    unsigned char code(std::size_t k) const {
        return record(k)[k < line_count ? line_colour_offset - 1 : circle_colour_offset - 1];
    }
};

// The work is cut into slices of records of a fixed length, whatever the
// number of threads that share it, so that the picture is the same whatever
// that number: each slice is read and measured on its own, and each stroke
// group of a panel is written as one path for each slice that holds some of
// its records.
constexpr std::size_t slice_records = 2048;

std::size_t slice_count(const Records& records) {
    return (records.total() + slice_records - 1) / slice_records;
}

// The stroke groups: in the before panel the seven codes (entries 0 to 6);
// in the after panel the seven codes drawn thin, then the seven the table
// changes, drawn heavy (entries 7 to 13).
constexpr std::size_t before_groups = 7;

// The names of the before panel's groups in the picture.
constexpr const char* group_id[before_groups] = {"c1", "c2", "c3", "c4", "c5", "c6", "other"};

// What one slice of records holds.
struct SliceFacts {
    Extent extent;            // of its lines and whole circles, then of what else reaches beyond
    bool open_arcs = false;   // arcs or ellipses among its records
    CodeCounts before, after;
    std::int64_t changed_lines = 0, changed_circles = 0;
    // The records drawn in each stroke group of the before panel.
    std::array<std::uint32_t, before_groups> before_members{};
    // Those records group by group, each in record order, as their places
    // in the slice (room for slice_records): group g's start at
    // member_start[g]. The paths of a slice visit their records alone.
    std::uint16_t* members = nullptr;
    std::array<std::uint16_t, before_groups> member_start{};
};

constexpr std::uint8_t not_drawn = 0xFF;

// Reads slice s of the records from the drawing (fd) into their place,
// unless they are mapped, and takes its facts, which start empty but for
// the room of their members. A file that no longer holds them fails, as a
// mapped one does (error 57).
void read_slice(int fd, std::int64_t first_offset, const Records& records, unsigned char* place, std::size_t s,
                SliceFacts& facts) {
    const std::size_t first = s * slice_records, end = std::min(records.total(), first + slice_records);
    if (!records.mapped) {
        const std::size_t from = records.offset(first), to = std::min(records.offset(end), records.size);
        std::size_t got = 0;
        while (from + got < to) {
            const ssize_t n = ::pread(fd, place + from + got, to - from - got,
                                      static_cast<off_t>(first_offset) + static_cast<off_t>(from + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raise_error(transfer_error(errno));
            // Cut short since the guard looked at it: as for a mapping.
            if (n == 0) raise_error(57);
            got += static_cast<std::size_t>(n);
        }
    }

    // The group of each record, not_drawn for one that is not drawn.
    std::array<std::uint8_t, slice_records> group_of;
    for (std::size_t k = first; k < end; ++k) {
        group_of[k - first] = not_drawn;
        const bool line = k < records.line_count;
        const unsigned char code = records.code(k);
        const std::uint8_t before = records.groups.before[code], after = records.groups.after[code];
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
        ++facts.before_members[before];
        group_of[k - first] = before;
    }
    std::array<std::uint16_t, before_groups> next{};
    for (std::size_t g = 0, at = 0; g < before_groups; at += facts.before_members[g++])
        facts.member_start[g] = next[g] = static_cast<std::uint16_t>(at);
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
        read_arc(r, shape, &facts.extent);
    }
}

void add_counts(CodeCounts& to, const CodeCounts& from) {
    for (std::size_t i = 0; i < 7; ++i) {
        to.lines[i] += from.lines[i];
        to.circles[i] += from.circles[i];
    }
}


// ---------------------------------------------------------------------------
// The picture.
// ---------------------------------------------------------------------------

// The eight colours of the screen, and grey for bytes that are no colour code.
constexpr const char* hue_value[8] = {"#000000", "#0000ff", "#00ff00", "#00ffff",
                                      "#ff0000", "#ff00ff", "#ffff00", "#ffffff"};
constexpr const char* hue_name[8] = {"black", "blue", "green", "cyan", "red", "magenta", "yellow", "white"};
constexpr const char* grey = "#808080";

// The hue a display colour shows in: reverse video and blinking mean
// nothing in a picture, so 8 to 31 show as their colour 0 to 7.
int hue_of(Number display_colour) {
    const int colour = round_to_integer(display_colour);
    if (colour < 0 || colour > 31) raise_error(5);
    return colour % 8;
}

constexpr double drawing_side = 800;   // the longer side of a panel's drawing, in pixels
constexpr double margin = 16;
constexpr double least_panel_width = 400;   // room for the legend's longest line
constexpr double title_height = 30;
constexpr double legend_row = 18;
constexpr double thin_stroke = 1;
constexpr double heavy_stroke = 2.5;
// The picture's own unit, in which every coordinate is a whole number: a
// tenth of a pixel (the view box is ten times the picture's size).
constexpr double units_per_pixel = 10;

// A value in the picture's unit, rounded to the nearest whole one, halves
// away from zero; a value too large for any picture is 0.
std::int64_t whole_units(double v) {
    if (!(std::fabs(v) < 1e15)) return 0;
    return static_cast<std::int64_t>(v + std::copysign(0.5, v));
}

// Paper coordinates to picture units: proportions kept, y flipped. The
// panel's own offsets are whole units, so that one record stands in both
// panels the same whole number of units apart.
struct Transform {
    double scale = 1;   // picture units per paper unit
    double min_x = 0, max_y = 0;
    std::int64_t left = 0, top = 0;
    std::int64_t x(double paper_x) const { return left + whole_units((paper_x - min_x) * scale); }
    std::int64_t y(double paper_y) const { return top + whole_units((max_y - paper_y) * scale); }
    std::int64_t length(double paper) const { return whole_units(paper * scale); }
};

// The picture's text around its paths (the head, the group elements, the
// legend), gathered in a string.
class SvgText {
public:
    template <std::size_t N>
    SvgText& operator<<(const char (&s)[N]) {
        return put(s, N - 1);
    }
    SvgText& operator<<(const std::string& s) { return put(s.data(), s.size()); }
    SvgText& operator<<(std::int64_t v) {
        char* const begin = room(24);
        used_ += static_cast<std::size_t>(std::to_chars(begin, begin + 24, v).ptr - begin);
        return *this;
    }
    SvgText& put(const char* s) { return put(s, std::strlen(s)); }
    SvgText& put(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        used_ += n;
        return *this;
    }
    // A length in pixels, in the picture's unit.
    SvgText& number(double pixels) { return *this << whole_units(pixels * units_per_pixel); }
    // A length in pixels as pixels, to a tenth, without a trailing ".0".
    SvgText& pixels(double v) {
        std::int64_t tenths = whole_units(v * 10.0);
        char* const begin = room(24);
        char* p = begin;
        if (tenths < 0) {
            *p++ = '-';
            tenths = -tenths;
        }
        p = std::to_chars(p, begin + 24, tenths / 10).ptr;
        if (tenths % 10 != 0) {
            *p++ = '.';
            *p++ = static_cast<char>('0' + tenths % 10);
        }
        used_ += static_cast<std::size_t>(p - begin);
        return *this;
    }
    // Room for n bytes at the end of the text.
    char* room(std::size_t n) {
        if (used_ + n > out_.size()) out_.resize(std::max(2 * out_.size(), used_ + n + 4096));
        return out_.data() + used_;
    }
    // The text so far; the text starts again empty.
    std::string take() {
        out_.resize(used_);
        used_ = 0;
        return std::exchange(out_, std::string());
    }

private:
    std::string out_;
    std::size_t used_ = 0;
};

// Bytes of a name as XML text: well-formed UTF-8 of characters XML allows
// kept, the markup characters escaped, every other byte a question mark.
std::string xml_text(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4                  ? 4
                                                                      : 0;
        std::uint32_t code = n == 1 ? c : n == 2 ? c & 0x1FU : n == 3 ? c & 0x0FU : c & 0x07U;
        bool valid = n > 0 && i + n <= s.size();
        for (std::size_t j = 1; valid && j < n; ++j) {
            const auto next = static_cast<unsigned char>(s[i + j]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3FU);
        }
        if (valid && n == 3) valid = code >= 0x800 && !(code >= 0xD800 && code <= 0xDFFF) && code < 0xFFFE;
        if (valid && n == 4) valid = code >= 0x10000 && code <= 0x10FFFF;
        if (valid && n == 1) valid = c >= 0x20 && c != 0x7F;
        if (!valid) {
            r += '?';
            ++i;
            continue;
        }
        if (c == '&') r += "&amp;";
        else if (c == '<') r += "&lt;";
        else if (c == '>') r += "&gt;";
        else r.append(s, i, n);
        i += n;
    }
    return r;
}

// The most one shape writes: sixteen numbers of at most 20 characters and
// their separators.
constexpr std::size_t most_per_shape = 512;

// The decimal digits of 00 to 99, two by two.
constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

std::uint64_t pair_bytes(std::uint64_t v) {
    std::uint16_t pair;
    std::memcpy(&pair, digit_pairs.data() + 2 * v, 2);
    return pair;
}

// A whole number in decimal. The picture's coordinates have at most five
// digits, nearly all at most four: those are written without a branch on
// their length (which varies from one number to the next too often to be
// foreseen), the digits gathered in one register, the leading zeros shifted
// out and eight bytes stored, for which room() has left space. Longer ones
// go to the library.
inline char* put(char* p, std::int64_t value) {
    std::uint64_t v = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        v = 0 - v;
    }
    if (v < 10000) [[likely]] {
        // v / 100 by a multiplication and a shift, exact below 43,699.
        const auto high = static_cast<std::uint32_t>(v * 5243U >> 19);
        const auto low = static_cast<std::uint32_t>(v) - 100U * high;
        // The digits in the order they are stored, the first in the lowest byte.
        std::uint64_t digits = pair_bytes(high) | pair_bytes(low) << 16;
        const unsigned length = 1U + (v >= 10) + (v >= 100) + (v >= 1000);
        digits >>= 8 * (4 - length);
        std::memcpy(p, &digits, 8);
        return p + length;
    }
    if (v >= 100000) return std::to_chars(p, p + 20, v).ptr;
    const auto q = static_cast<std::uint32_t>(v) / 100U, low = static_cast<std::uint32_t>(v) - 100U * q;
    const std::uint32_t top = q / 100U, middle = q - 100U * top;
    std::uint64_t digits = ('0' + top) | pair_bytes(middle) << 8 | pair_bytes(low) << 24;
    std::memcpy(p, &digits, 8);
    return p + 5;
}

template <std::size_t N>
char* put(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
}

// An angle in degrees to a tenth, without a trailing ".0", after another
// number: parted from it by its minus sign or a space.
char* put_degrees(char* p, double degrees) {
    std::int64_t tenths = whole_units(degrees * 10.0);
    if (tenths == 0) return put(p, " 0");
    if (tenths < 0) {
        *p++ = '-';
        tenths = -tenths;
    } else {
        *p++ = ' ';
    }
    p = put(p, tenths / 10);
    if (tenths % 10 != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + tenths % 10);
    }
    return p;
}

// A number that follows another: a minus sign parts the two by itself,
// otherwise a space does.
char* put_next(char* p, std::int64_t value) {
    if (value >= 0) *p++ = ' ';
    return put(p, value);
}

// A line as a subpath: "Mx1 y1" and "l" with the way to the other end, in
// whole units, so that the other end is exactly where it would be written.
char* put_line(char* p, const Transform& t, const Line& line) {
    const std::int64_t x1 = t.x(line.x1), y1 = t.y(line.y1);
    *p++ = 'M';
    p = put(p, x1);
    p = put_next(p, y1);
    *p++ = 'l';
    p = put(p, t.x(line.x2) - x1);
    return put_next(p, t.y(line.y2) - y1);
}

// A circle record as a subpath of elliptical arcs ("a", with the way to the
// arc's end). Paper angles run counter-clockwise, and still do on the
// picture once y is flipped; in the picture's own coordinates, whose y grows
// downwards, that is the negative sweep (flag 0), and the tilt turns the
// other way. A whole circle or ellipse is two half turns, there and back; a
// circle starts at the end of its radius that points along x.
char* put_arc(char* p, const Transform& t, const Arc& arc) {
    const std::int64_t rx = t.length(arc.a);
    std::int64_t x0, y0, x1, y1;
    char radii[96];
    char* r = radii;
    *r++ = 'a';
    r = put(r, rx);
    *r++ = ' ';
    if (arc.form == Arc::circle) {
        const std::int64_t cx = t.x(arc.x), cy = t.y(arc.y);
        x0 = cx + rx, x1 = cx - rx, y0 = y1 = cy;
        r = put(r, rx);
        r = put(r, " 0 ");
    } else {
        x0 = t.x(arc.x), y0 = t.y(arc.y), x1 = t.x(arc.to_x), y1 = t.y(arc.to_y);
        r = put(r, t.length(arc.b));
        r = put_degrees(r, -arc.tilt_degrees);
        *r++ = ' ';
    }
    const bool whole = arc.form == Arc::circle || arc.form == Arc::whole_ellipse;
    r = whole || arc.form == Arc::large_arc ? put(r, "1 0") : put(r, "0 0");
    const std::size_t radii_size = static_cast<std::size_t>(r - radii);
    *p++ = 'M';
    p = put(p, x0);
    p = put_next(p, y0);
    // Radii, tilt and flags take under 64 bytes; they are copied as 64.
    std::memcpy(p, radii, 64);
    p += radii_size;
    p = put_next(p, x1 - x0);
    p = put_next(p, y1 - y0);
    if (whole) {
        std::memcpy(p, radii, 64);
        p += radii_size;
        p = put_next(p, x0 - x1);
        p = put_next(p, y0 - y1);
    }
    return p;
}

const char* colour_of_entry(std::size_t entry, const std::array<int, 6>& hues) {
    return entry < 6 ? hue_value[hues[entry]] : grey;
}


// A pause in a spinning wait, which lets the other thread of the core run.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// ---------------------------------------------------------------------------
// Threads. The records are independent of one another, so a large drawing is
// read, measured and written by a few threads at once; each piece of the
// picture is written into a buffer of its own and the pieces go to the file
// in their order, so that the bytes are those one thread would write.
// ---------------------------------------------------------------------------

// A crew of helper threads that run a job beside the calling thread, as
// often as asked. The first helper starts the others, so that the calling
// thread goes on with the job at once and the later helpers join in as they
// come. The helpers block every signal but those of their own faults: the
// program's stops are taken by the thread that started them.
// The most helpers a crew has, and the stack each has.
constexpr unsigned most_helpers = 63;
constexpr std::size_t helper_stack_size = std::size_t{256} << 10;

class Crew {
public:
    Crew() = default;
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;
    ~Crew() {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return !starting_; });
        quit_ = true;
        ++round_;
        start_.notify_all();
        lock.unlock();
        for (std::size_t i = 0; i < threads_count_; ++i) pthread_join(threads_[i], nullptr);
    }

    // Asks for n helpers: those missing are started, as far as the host
    // gives threads.
    void grow(unsigned n) {
        n = std::min(n, most_helpers);
        std::unique_lock<std::mutex> lock(mutex_);
        if (wanted_ >= n) return;
        wanted_ = n;
        if (starting_) return;   // the helper starting the others starts these too
        starting_ = true;
        const bool first = launched_ == 0;
        if (first) ++launched_;
        lock.unlock();
        if (first)
            launch(1);   // which starts the others
        else
            start_missing();
    }
    unsigned size() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return wanted_;
    }

    // Runs job(0) on this thread and job(1) ... job(helpers) on as many
    // helpers (at most size()); returns once every one has ended, raising
    // again the first exception any of them raised.
    void run(const std::function<void(unsigned)>& job, unsigned helpers) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            active_ = std::min(helpers, wanted_);
            running_ = active_;
            if (active_ > 0) {
                job_ = &job;
                ++round_;
                start_.notify_all();
            }
        }
        run_one(job, 0);
        // The helpers end about when this thread does: a short spin spares
        // the time a sleeping thread takes to be woken.
        for (int spins = 0; spins < 2000 && running_left() > 0; ++spins) spin_pause();
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [&] { return running_ == 0; });
        job_ = nullptr;
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    std::size_t running_left() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    // Starts helper `who`, counted in launched_ already; false when the host
    // gives no more threads, and the crew is then as large as it is. The
    // helpers need little stack: their work holds no large local data.
    bool launch(unsigned who) {
        seats_[who] = {this, who};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, helper_stack_size);
        // Every signal blocked but those a fault of the thread's own raises,
        // which must reach their handlers.
        sigset_t all, before;
        sigfillset(&all);
        for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&all, fault);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attributes, &Crew::start, &seats_[who]) == 0;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
        const std::lock_guard<std::mutex> lock(mutex_);
        if (started) {
            threads_[threads_count_++] = thread;
            return true;
        }
        // The helpers that will not come: a job that counts them does not
        // wait for them.
        const unsigned have = --launched_;
        if (active_ > have) {
            running_ -= active_ - have;
            active_ = have;
        }
        wanted_ = have;
        starting_ = false;
        finished_.notify_all();
        return false;
    }
    struct Seat {
        Crew* crew;
        unsigned who;
    };
    static void* start(void* seat) {
        const Seat& s = *static_cast<const Seat*>(seat);
        s.crew->serve(s.who);
        return nullptr;
    }
    void start_missing() {
        for (;;) {
            unsigned who;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (launched_ >= wanted_) {
                    starting_ = false;
                    finished_.notify_all();
                    return;
                }
                who = ++launched_;
            }
            if (!launch(who)) return;
        }
    }
    void serve(unsigned who) {
        if (who == 1) start_missing();
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(unsigned)>* job = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] { return round_ != seen; });
                seen = round_;
                if (quit_) return;
                if (who <= active_) job = job_;
            }
            if (job == nullptr) continue;
            run_one(*job, who);
            const std::lock_guard<std::mutex> lock(mutex_);
            if (--running_ == 0) finished_.notify_all();
        }
    }
    void run_one(const std::function<void(unsigned)>& job, unsigned who) {
        try {
            job(who);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    }

    std::array<pthread_t, most_helpers + 1> threads_{};
    std::size_t threads_count_ = 0;
    std::array<Seat, most_helpers + 1> seats_{};
    mutable std::mutex mutex_;
    std::condition_variable start_, finished_;
    const std::function<void(unsigned)>* job_ = nullptr;
    std::uint64_t round_ = 0;
    unsigned wanted_ = 0;     // helpers asked for
    unsigned launched_ = 0;   // helpers started or being started
    bool starting_ = false;   // a thread is starting helpers
    unsigned active_ = 0;     // the helpers of the job in hand
    std::size_t running_ = 0;
    bool quit_ = false;
    std::exception_ptr error_;
};

// The crew of the run: started for the first drawing large enough to share
// its work, grown when a later one wants more helpers, and kept to the end
// of the program, whose end ends its threads, so that an archive of large
// drawings starts its threads once.
Crew& run_crew(unsigned helpers) {
    static Crew* const crew = new Crew;
    crew->grow(helpers);
    return *crew;
}

// The processors this thread may run on.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// The helpers for a drawing of so many records, the calling thread not
// counted: none for a small one, where starting a thread costs more than it
// saves; at most one for each further processor this thread may run on, and
// seven; or as asked (asked_threads, the calling thread counted).
unsigned helpers_for(std::size_t records, unsigned asked_threads) {
    unsigned threads = asked_threads;
    if (threads == 0) {
        const std::size_t by_size = records / (4 * slice_records) + 1;
        // The processors are asked for only when the drawing is large enough
        // to share.
        threads = by_size == 1 ? 1U : static_cast<unsigned>(std::min<std::size_t>({usable_processors(), 8, by_size}));
    }
    return threads > 1 ? threads - 1 : 0;
}

constexpr std::size_t first_chunk_size = 48 * 1024;   // a piece of a mixed drawing, and room
constexpr std::size_t lone_send_size = 256 * 1024;

// A piece of the picture's text as one thread writes it: it grows as needed
// and keeps its memory from one piece to the next; it may start in memory
// lent to it. A shape asks for room once (room()) and then writes through a
// plain pointer. Each has a cache line of its own, so that threads writing
// neighbouring chunks do not contend for one.
class alignas(64) Chunk {
public:
    void lend(char* memory, std::size_t size) {
        data_ = memory;
        capacity_ = size;
    }
    char* room(std::size_t n) {
        if (used_ + n > capacity_) {
            const std::size_t capacity = std::max(2 * capacity_, used_ + n + 16384);
            std::unique_ptr<char[]> bigger(new char[capacity]);
            if (used_ > 0) std::memcpy(bigger.get(), data_, used_);
            owned_ = std::move(bigger);
            data_ = owned_.get();
            capacity_ = capacity;
        }
        return data_ + used_;
    }
    void end(char* p) { used_ = static_cast<std::size_t>(p - data_); }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(const char* s, std::size_t n) {
        if (n == 0) return;
        std::memcpy(room(n), s, n);
        used_ += n;
    }
    void clear() { used_ = 0; }
    const char* data() const { return data_; }
    std::size_t size() const { return used_; }

private:
    std::unique_ptr<char[]> owned_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0, used_ = 0;
};

// Memory of a mapping of its own, unmapped with it.
class Mapping {
public:
    explicit Mapping(std::size_t size) : size_(size) {
        if (size == 0) return;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<char*>(p);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (base_) ::munmap(base_, size_);
    }
    char* get() const { return base_; }

private:
    char* base_ = nullptr;
    std::size_t size_;
};

// One piece of the picture: a text, then, for a stroke group of a panel and
// a slice of records, the path of the group's records in that slice, then
// another text.
struct Piece {
    std::string before;
    const Transform* transform = nullptr;   // none: no path
    const std::uint16_t* members = nullptr;   // the places of the group's records in the slice
    std::size_t member_count = 0;
    std::size_t slice = 0;
    std::string after;
};

void write_piece(Chunk& out, const Records& records, const Piece& piece) {
    out.put(piece.before);
    if (piece.transform != nullptr) {
        const Transform& t = *piece.transform;
        out.put("<path d=\"", 9);
        const std::size_t first = piece.slice * slice_records;
        // The lines come first among the members, as among the records.
        std::size_t i = 0;
        for (; i < piece.member_count && first + piece.members[i] < records.line_count; ++i) {
            Line line;
            read_line(records.record(first + piece.members[i]), line);
            out.end(put_line(out.room(most_per_shape), t, line));
        }
        for (; i < piece.member_count; ++i) {
            Arc arc;
            read_arc(records.record(first + piece.members[i]), arc, nullptr);
            out.end(put_arc(out.room(most_per_shape), t, arc));
        }
        out.put("\"/>\n", 4);
    }
    out.put(piece.after);
}

// Writes the n buffers whole, in their order.
void write_all(int fd, const Chunk* const* chunks, std::size_t n) {
    std::vector<iovec> parts;
    for (std::size_t i = 0; i < n; ++i)
        if (chunks[i]->size() > 0) parts.push_back({const_cast<char*>(chunks[i]->data()), chunks[i]->size()});
    std::size_t at = 0;
    while (at < parts.size()) {
        const ssize_t written =
            ::writev(fd, parts.data() + at, static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX)));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) raise_error(transfer_error(errno));
        auto left = static_cast<std::size_t>(written);
        while (at < parts.size() && left >= parts[at].iov_len) left -= parts[at++].iov_len;
        if (left > 0) {
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + left;
            parts[at].iov_len -= left;
        }
    }
}

// The work on one drawing's picture, shared by the calling thread (the lead)
// and the helpers. All read and measure the slices of records (by their
// lines and whole circles, then, once those are known, by the arcs that may
// reach beyond them); the lead then plans the picture from their facts, and, alone, writes each piece and
// sends it. With helpers, they write the pieces into a ring of buffers, a
// few for each helper, and the lead sends them as they become ready, a run
// of them at a time, so that the memory stays bounded whatever the size of
// the picture. The threads wait for one another by spinning a little, as
// the work between two waits is short; a failure anywhere ends every wait.
class PictureWork {
public:
    // plan() makes the pieces and opens the picture's file, whose
    // descriptor it gives.
    PictureWork(const Records& records, unsigned char* place, std::vector<SliceFacts>& slices, int drawing_fd,
                std::int64_t first_offset, unsigned helpers, std::function<int()> plan)
        : records_(records),
          place_(place),
          slices_(slices),
          drawing_fd_(drawing_fd),
          first_offset_(first_offset),
          helpers_(helpers),
          plan_(std::move(plan)),
          ring_(8 * static_cast<std::size_t>(helpers)),
          chunk_memory_(ring_ * first_chunk_size),
          chunks_(ring_),
          ready_(ring_) {
        // The chunks start in one mapping made here, so that the helpers need
        // not set up memory of their own for them.
        for (std::size_t i = 0; i < ring_; ++i) chunks_[i].lend(chunk_memory_.get() + i * first_chunk_size, first_chunk_size);
    }

    void set_pieces(std::vector<Piece> pieces) { pieces_ = std::move(pieces); }

    void operator()(unsigned who) {
        try {
            if (who == 0)
                lead();
            else
                help();
        } catch (...) {
            fail();
            throw;
        }
    }

private:
    // Waits until ready(value) holds for the value of a: spinning a little
    // first, as a piece takes some tens of microseconds, less than a thread
    // takes to be woken once it sleeps; then looking again every few tens of
    // microseconds, which needs no waking. False when the work has failed.
    template <typename Ready>
    bool wait(const std::atomic<std::size_t>& a, Ready ready) const {
        for (int spins = 0;; ++spins) {
            const std::size_t value = a.load(std::memory_order_acquire);
            if (failed_.load(std::memory_order_acquire)) return false;
            if (ready(value)) return true;
            if (spins < 2000) {
                spin_pause();
            } else {
                const timespec pause{0, 20000};
                ::nanosleep(&pause, nullptr);
            }
        }
    }

    void read_slices() {
        for (std::size_t s; (s = next_slice_.fetch_add(1)) < slices_.size();) {
            read_slice(drawing_fd_, first_offset_, records_, place_, s, slices_[s]);
            slices_read_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    void measure_slices() {
        for (std::size_t s; (s = next_measure_.fetch_add(1)) < slices_.size();) {
            if (slices_[s].open_arcs) measure_open_arcs(records_, s, known_, slices_[s]);
            slices_measured_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    void lead() {
        read_slices();
        if (!wait(slices_read_, [&](std::size_t v) { return v == slices_.size(); })) return;
        for (const SliceFacts& facts : slices_)
            if (!facts.extent.empty()) {
                known_.add(facts.extent.min_x, facts.extent.min_y);
                known_.add(facts.extent.max_x, facts.extent.max_y);
            }
        known_ready_.store(1, std::memory_order_release);
        measure_slices();
        if (!wait(slices_measured_, [&](std::size_t v) { return v == slices_.size(); })) return;
        const int out = plan_();
        planned_.store(1, std::memory_order_release);
        if (helpers_ == 0) {
            // Alone: the pieces gather in one chunk, sent a quarter of a
            // mebibyte or so at a time.
            Chunk chunk;
            const Chunk* one = &chunk;
            for (const Piece& piece : pieces_) {
                write_piece(chunk, records_, piece);
                if (chunk.size() >= lone_send_size) {
                    write_all(out, &one, 1);
                    chunk.clear();
                }
            }
            write_all(out, &one, 1);
            return;
        }
        std::vector<const Chunk*> run;
        for (std::size_t i = 0; i < pieces_.size();) {
            run.clear();
            // The next piece to send, when no helper has taken it (none has
            // come yet, or the host gave none), the lead writes itself; one
            // that a helper has taken, it waits for.
            std::size_t unclaimed = i;
            if (ready_[i % ring_].piece.load(std::memory_order_acquire) != i + 1 &&
                next_piece_.compare_exchange_strong(unclaimed, i + 1)) {
                chunks_[i % ring_].clear();
                write_piece(chunks_[i % ring_], records_, pieces_[i]);
            } else if (!wait(ready_[i % ring_].piece, [i](std::size_t v) { return v == i + 1; })) {
                return;
            }
            run.push_back(&chunks_[i % ring_]);
            while (i + run.size() < pieces_.size() && run.size() < ring_ &&
                   ready_[(i + run.size()) % ring_].piece.load(std::memory_order_acquire) == i + run.size() + 1)
                run.push_back(&chunks_[(i + run.size()) % ring_]);
            write_all(out, run.data(), run.size());
            i += run.size();
            sent_.store(i, std::memory_order_release);
            }
    }

    void help() {
        read_slices();
        if (!wait(known_ready_, [](std::size_t v) { return v != 0; })) return;
        measure_slices();
        if (!wait(planned_, [](std::size_t v) { return v != 0; })) return;
        for (;;) {
            const std::size_t i = next_piece_.fetch_add(1);
            if (i >= pieces_.size()) return;
            if (!wait(sent_, [&](std::size_t v) { return i < v + ring_; })) return;
            Chunk& chunk = chunks_[i % ring_];
            chunk.clear();
            write_piece(chunk, records_, pieces_[i]);
            ready_[i % ring_].piece.store(i + 1, std::memory_order_release);
        }
    }

    // Marks the work failed, which ends every wait.
    void fail() { failed_.store(true, std::memory_order_release); }

    const Records& records_;
    unsigned char* const place_;   // where the slices read the records, unless mapped
    std::vector<SliceFacts>& slices_;
    const int drawing_fd_;
    const std::int64_t first_offset_;
    const unsigned helpers_;
    const std::function<int()> plan_;
    std::vector<Piece> pieces_;
    const std::size_t ring_;
    Mapping chunk_memory_;
    std::vector<Chunk> chunks_;
    struct alignas(64) Ready {
        std::atomic<std::size_t> piece{0};   // i + 1 once piece i is in its chunk
    };
    std::vector<Ready> ready_;
    alignas(64) std::atomic<std::size_t> next_slice_{0};
    alignas(64) std::atomic<std::size_t> slices_read_{0};
    Extent known_;   // of the lines and whole circles
    alignas(64) std::atomic<std::size_t> known_ready_{0};
    alignas(64) std::atomic<std::size_t> next_measure_{0};
    alignas(64) std::atomic<std::size_t> slices_measured_{0};
    alignas(64) std::atomic<std::size_t> planned_{0};
    alignas(64) std::atomic<std::size_t> next_piece_{0};
    alignas(64) std::atomic<std::size_t> sent_{0};   // the pieces sent
    std::atomic<bool> failed_{false};
};

struct Panel {
    const char* title;
    bool after;
    double left;   // pixels
};

void write_legend(SvgText& svg, const CodeCounts& counts, double left, double top, const std::array<int, 6>& hues,
                  std::int64_t changed_lines, std::int64_t changed_circles, bool after) {
    const auto row = [&](int i, const std::string& colour, double width, const std::string& label) {
        const double y = top + legend_row * (i + 0.5);
        svg << "<path stroke=\"" << colour << "\" stroke-width=\"";
        svg.number(width) << "\" d=\"M";
        svg.number(left + margin) << " ";
        svg.number(y) << " ";
        svg.number(left + margin + 24) << " ";
        svg.number(y) << "\"/>\n<text x=\"";
        svg.number(left + margin + 32) << "\" y=\"";
        svg.number(y + 4.5) << "\">" << label << "</text>\n";
    };
    const auto held = [](std::int64_t lines, std::int64_t circles) {
        SvgText s;
        s << lines << (lines == 1 ? " line, " : " lines, ") << circles << (circles == 1 ? " circle" : " circles");
        return s.take();
    };
    for (std::size_t entry = 0; entry < 7; ++entry) {
        std::string label = entry < 6 ? std::to_string(entry + 1) + " " + hue_name[hues[entry]] : "other codes";
        row(static_cast<int>(entry), colour_of_entry(entry, hues), thin_stroke,
            label + ": " + held(counts.lines[entry], counts.circles[entry]));
    }
    if (after) row(7, "#ffffff", heavy_stroke, "changed: " + held(changed_lines, changed_circles));
}

std::string table_text(const ConversionTable& table) {
    std::string text;
    for (unsigned char code = 1; code <= 6; ++code) {
        const unsigned char target = converted(code, &table);
        if (target == code) continue;
        text += (text.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(target);
    }
    return text.empty() ? "no change" : text;
}

// The whole drawing's facts, from those of its slices.
struct DrawingFacts {
    Extent extent;
    CodeCounts before, after;
    std::int64_t changed_lines = 0, changed_circles = 0;
};

DrawingFacts merge(const std::vector<SliceFacts>& slices) {
    DrawingFacts all;
    for (const SliceFacts& s : slices) {
        if (!s.extent.empty()) {
            all.extent.add(s.extent.min_x, s.extent.min_y);
            all.extent.add(s.extent.max_x, s.extent.max_y);
        }
        add_counts(all.before, s.before);
        add_counts(all.after, s.after);
        all.changed_lines += s.changed_lines;
        all.changed_circles += s.changed_circles;
    }
    return all;
}

// The picture as pieces, in their order: the head, each panel's stroke
// groups, each a path for each slice that holds records of it, and the
// legend. Each stroke group is one <g> with one stroke; grey comes first,
// so that the six colours lie over it, and the heavy groups last.
std::vector<Piece> plan_picture(const DrawingFacts& facts, const std::vector<SliceFacts>& slices,
                                const std::string& name, const std::array<int, 6>& hues,
                                const ConversionTable* table, std::array<Transform, 2>& transforms,
                                PictureSummary& summary) {
    Extent extent = facts.extent;
    if (extent.empty()) extent.add(0, 0);
    const double width = extent.max_x - extent.min_x, height = extent.max_y - extent.min_y;
    const double longer = std::max(width, height);
    const double scale = longer > 0 && std::isfinite(drawing_side / longer) ? drawing_side / longer : 1.0;
    const double drawing_width = width * scale, drawing_height = height * scale;
    // A whole number of units, so that the after panel is the before panel
    // moved by whole units.
    const double panel_width =
        static_cast<double>(whole_units(std::max(drawing_width + 2 * margin, least_panel_width) * units_per_pixel)) /
        units_per_pixel;
    const double panel_height = drawing_height + 2 * margin;
    const int panels = table ? 2 : 1;
    const double legend_top = title_height + panel_height;
    const double total_width = panel_width * panels;
    const double total_height = legend_top + legend_row * (table ? 8 : 7) + margin;

    std::vector<Piece> pieces(1);
    SvgText svg;
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
    if (table) svg << " xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
    svg << " width=\"";
    svg.pixels(total_width) << "\" height=\"";
    svg.pixels(total_height) << "\" viewBox=\"0 0 ";
    svg.number(total_width) << " ";
    svg.number(total_height) << "\">\n";
    svg << "<title>" << xml_text(name) << "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n";
    svg << "<g font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
    const Panel list[2] = {{"before", false, 0}, {"after", true, panel_width}};
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        svg << "<text x=\"";
        svg.number(panel.left + margin) << "\" y=\"200\">" << xml_text(name);
        if (table) svg << (panel.after ? " after " + table_text(*table) : std::string(" before"));
        svg << "</text>\n";
    }
    svg << "</g>\n";
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        Transform& pt = transforms[static_cast<std::size_t>(p)];
        pt.scale = scale * units_per_pixel;
        pt.min_x = extent.min_x;
        pt.max_y = extent.max_y;
        pt.left = whole_units((panel.left + (panel_width - drawing_width) / 2) * units_per_pixel);
        pt.top = whole_units((title_height + margin) * units_per_pixel);
    }
    // Whether any record is drawn in before group g.
    const auto drawn = [&](std::size_t g) {
        return std::any_of(slices.begin(), slices.end(), [g](const SliceFacts& f) { return f.before_members[g] != 0; });
    };
    const auto open_group = [&](std::size_t g) {
        svg << "<g stroke=\"";
        svg.put(colour_of_entry(g % before_groups, hues)) << "\"";
        if (g >= before_groups) {
            svg << " stroke-width=\"";
            svg.number(heavy_stroke) << "\"";
        }
        svg << ">\n";
    };
    const auto open_panel = [&](const Panel& panel) {
        svg << "<g class=\"" << panel.title << "\" fill=\"none\" stroke-width=\"";
        svg.number(thin_stroke) << "\" stroke-linecap=\"round\">\n";
    };
    // The before panel: each group's paths, one for each slice that holds
    // some of its records; with an after panel, in an element of their own
    // that names the group and sets no stroke, so that the after panel can
    // show it again in another.
    constexpr std::array<std::size_t, before_groups> before_order{6, 0, 1, 2, 3, 4, 5};
    open_panel(list[0]);
    for (const std::size_t g : before_order) {
        if (!drawn(g)) continue;
        open_group(g);
        if (table) svg << "<g id=\"" << group_id[g] << "\">\n";
        for (std::size_t s = 0; s < slices.size(); ++s) {
            if (slices[s].before_members[g] == 0) continue;
            pieces.back().after = svg.take();
            Piece piece;
            piece.transform = &transforms[0];
            piece.members = slices[s].members + slices[s].member_start[g];
            piece.member_count = slices[s].before_members[g];
            piece.slice = s;
            pieces.push_back(std::move(piece));
        }
        if (table) svg << "</g>\n";
        svg << "</g>\n";
    }
    svg << "</g>\n";
    // The after panel: every record of a before group has one code after the
    // table, so the panel is the before panel's groups again, each moved by
    // the width of a panel (a whole number of units) and stroked as the
    // table leaves it: the codes it keeps thin, those it changes heavy and
    // over the others.
    if (table) {
        const auto after_of = [&](std::size_t g) {
            const auto code = static_cast<unsigned char>(g < 6 ? g + 1 : 0);
            const unsigned char after = converted(code, table);
            return code_entry(after) + (after != code ? before_groups : 0);
        };
        open_panel(list[1]);
        for (const std::size_t a : {6, 0, 1, 2, 3, 4, 5, 13, 7, 8, 9, 10, 11, 12}) {
            bool open = false;
            for (const std::size_t g : before_order) {
                if (after_of(g) != a || !drawn(g)) continue;
                if (!open) open_group(a);
                open = true;
                svg << "<use xlink:href=\"#" << group_id[g] << "\" x=\"" << (transforms[1].left - transforms[0].left)
                    << "\"/>\n";
            }
            if (open) svg << "</g>\n";
        }
        svg << "</g>\n";
    }
    summary.before = facts.before;
    summary.after = table ? facts.after : facts.before;
    summary.changed_lines = facts.changed_lines;
    summary.changed_circles = facts.changed_circles;
    svg << "<g class=\"legend\" font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        write_legend(svg, panel.after ? summary.after : summary.before, panel.left, legend_top, hues,
                     summary.changed_lines, summary.changed_circles, panel.after);
    }
    svg << "</g>\n</svg>\n";
    pieces.back().after = svg.take();
    return pieces;
}

// A new file beside path that becomes path only once it is whole, so that a
// failure leaves no half picture and any older picture as it was. Where the
// file system allows it the file has no name until it is whole, so that a
// killed run leaves nothing behind.
class NewFile {
public:
    explicit NewFile(const std::string& path) : path_(path) {
        const std::string dir = host_directory_of(path);
        temporary_ = host_path_in(dir, "." + host_file_name(path) + "." + std::to_string(::getpid()) + ".tmp");
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            named_ = fd_ >= 0;
        }
        if (fd_ < 0) raise_error(create_error(errno));
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (named_) ::unlink(temporary_.c_str());
    }
    int fd() const { return fd_; }

    // Gives the whole file its name.
    void finish() {
        if (!named_) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            // A picture of a name not yet taken takes it at once; one that
            // replaces another goes through the temporary name and a rename.
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                if (::close(std::exchange(fd_, -1)) != 0) {
                    const int error = errno;
                    ::unlink(path_.c_str());
                    raise_error(transfer_error(error));
                }
                return;
            }
            if (errno != EEXIST) raise_error(create_error(errno));
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                raise_error(create_error(errno));
            named_ = true;
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) raise_error(transfer_error(errno));
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) raise_error(create_error(errno));
        named_ = false;
    }

private:
    std::string path_, temporary_;
    int fd_ = -1;
    bool named_ = false;
};

}  // namespace

DisplayColourTable example_display_colours() {
    DisplayColourTable table;
    table.colour = {5, 2, 3, 4, 6, 7};
    return table;
}

DisplayColourTable read_picture_colours(const std::string& path) {
    FileTable files;
    DisplayColourTable table;
    try {
        open_host_file(files, path, 1, FileMode::reading);
        begin_reading(files, 1);
        SelectedFile source(files);
        for (Number& entry : table.colour) {
            entry = read_number_item(source);
            hue_of(entry);
        }
        end_reading(files);
        close_all_files(files);
    } catch (const RunError&) {
        close_quietly(files);
        throw;
    }
    return table;
}

DisplayColourTable default_picture_colours() {
    // COLOR.DAT as the interactive program finds it in its directory: the
    // name without regard to ASCII case, an exact match first.
    // No such file at all: the example's colours, without the cost of a
    // failed reading.
    std::string name = "COLOR.DAT";
    if (::access(name.c_str(), F_OK) != 0) {
        bool found = false;
        if (DIR* dir = ::opendir(".")) {
            while (const dirent* entry = ::readdir(dir))
                if (names_match(entry->d_name, name)) {
                    name = entry->d_name;
                    found = true;
                    break;
                }
            ::closedir(dir);
        }
        if (!found) return example_display_colours();
    }
    try {
        return read_picture_colours(name);
    } catch (const RunError&) {
        return example_display_colours();
    }
}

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

namespace {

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

    Records records;
    records.groups = group_table(table);
    records.line_count = static_cast<std::size_t>(visit_count(summary.header.line_count));
    records.circle_count = static_cast<std::size_t>(visit_count(summary.header.circle_count));
    // The records lie from the header's end up to the last colour code the
    // walk visits.
    if (const auto last = last_colour_position(summary.header))
        records.size = static_cast<std::size_t>(*last - summary.header.first_position);
    const unsigned helpers = helpers_for(records.total(), threads);
    Crew& crew = run_crew(helpers);
    std::vector<SliceFacts> slices(slice_count(records));
    // The room of the slices' members, left as it is until each slice
    // is read: fresh memory is first touched by the thread that reads the
    // slice.
    const std::unique_ptr<std::uint16_t[]> members(new std::uint16_t[slice_records * slices.size()]);
    for (std::size_t s = 0; s < slices.size(); ++s) slices[s].members = members.get() + slice_records * s;
    int fd = -1;
    std::optional<DrawingMapping> mapping;
    std::unique_ptr<unsigned char[]> copy;
    // The records come through the check's opening, or one of their own
    // where the check needed openings of its own.
    const bool own_opening = files.open.empty();
    if (records.size > 0 && !own_opening) fd = files.open.at(1).handle;
    if (records.size > 0 && own_opening) {
        fd = ::open(drawing_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) raise_error(open_error(errno));
    }
    // Once the records are read, or the picture fails: the drawing is closed.
    const auto close_drawing = [&] {
        if (own_opening && fd >= 0) ::close(fd);
        fd = -1;
        close_quietly(files);
    };
    const struct DrawingGuard {
        decltype(close_drawing)& close;
        ~DrawingGuard() { close(); }
    } drawing_guard{close_drawing};
    if (records.size > 0) {
        // The records of a small drawing are read: a mapping and its removal
        // cost more than copying them.
        if (records.size >= least_mapped_records) mapping.emplace(fd, summary.header.first_position, records.size);
        if (mapping && mapping->bytes() != nullptr) {
            records.bytes = mapping->bytes();
            records.mapped = true;
        } else {
            copy.reset(new unsigned char[records.size]);
            records.bytes = copy.get();
        }
    }
    std::array<Transform, 2> transforms;
    std::optional<NewFile> picture;
    PictureWork* work_of_plan = nullptr;
    PictureWork work(records, copy.get(), slices, fd, summary.header.first_position, std::min(helpers, crew.size()),
                     [&] {
                         close_drawing();
                         work_of_plan->set_pieces(plan_picture(merge(slices), slices, host_file_name(drawing_path), hues,
                                                               table, transforms, summary));
                         picture.emplace(svg_path);
                         return picture->fd();
                     });
    work_of_plan = &work;
    crew.run(std::ref(work), helpers);
    if (mapping && mapping->faulted()) raise_error(57);
    picture->finish();
    return summary;
}

}  // namespace jw
