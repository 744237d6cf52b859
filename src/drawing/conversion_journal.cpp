#include "drawing/conversion_journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "drawing/selection.h"
#include "platform/host_files.h"
#include "system/run_error.h"

namespace jw {

namespace {

// ---- Bytes ----

void put_u16(std::vector<unsigned char>& out, std::uint64_t value) {
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    out.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
}

void put_u64(std::vector<unsigned char>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::uint64_t load_word(const unsigned char* p) { return get_u64(p); }

// A checksum of 64 bits, eight bytes at a time in four lanes: enough to tell
// a journal written whole from one a kill cut short or from the stale blocks
// a power cut can leave behind a file's end, and cheap beside the walk.
std::uint64_t checksum(std::uint64_t seed, const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t lane[4] = {seed ^ 0x243F6A8885A308D3ull, seed ^ 0x13198A2E03707344ull, seed ^ 0xA4093822299F31D0ull,
                             seed ^ 0x082EFA98EC4E6C89ull};
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (std::size_t l = 0; l < 4; ++l) {
            lane[l] = (lane[l] ^ load_word(p + i + 8 * l)) * k;
            lane[l] ^= lane[l] >> 32;
        }
    std::uint64_t h = n;
    for (std::uint64_t value : lane) {
        h = (h ^ value) * k;
        h ^= h >> 29;
    }
    for (; i + 8 <= n; i += 8) {
        h = (h ^ load_word(p + i)) * k;
        h ^= h >> 32;
    }
    for (; i < n; ++i) {
        h = (h ^ p[i]) * k;
        h ^= h >> 32;
    }
    return h;
}

// Counts of the visits of `visits` records from position `first` on, `size`
// bytes apart, that lie inside the file.
std::int64_t visits_inside(std::int64_t first, std::int64_t size, std::int64_t visits, std::int64_t length) {
    if (visits <= 0 || first > length) return 0;
    return std::min(visits, (length - first) / size + 1);
}

// ---- The journal's format ----
//
// The file: magic, the count of entries, then each entry, then the end:
// its magic and the checksum of every byte before it, taken block by block.
// An entry: the drawing's name in its directory, the conversion's id, the
// drawing's format, the width of its colour fields, the table (16-bit
// sources and targets), the drawing's size and the length and checksum of
// its header, and the runs of its colour positions (first 1-based position,
// step, count), which number the visits in order; then chunks, each the
// originals of a range of visits (two to a byte where they are all below 16),
// and a chunk of no visits that ends the entry. The visits outside every
// chunk hold bytes the table leaves as they are.
constexpr char magic[] = "JWCJRNL3";
constexpr char end_magic[] = "JWCEND03";
constexpr char old_magic[] = "JWCJRNL2";
constexpr std::size_t magic_length = 8;
constexpr std::size_t block = std::size_t{1} << 16;   // written and summed a block at a time
constexpr std::uint64_t packed_flag = std::uint64_t{1} << 63;
constexpr std::uint64_t end_of_entry = ~std::uint64_t{0};
constexpr unsigned char format_jwc = journal_format_jwc;
constexpr unsigned char format_jww = journal_format_jww;
constexpr std::int64_t check_block = 1 << 16;   // visits read at a time by resume and rollback
constexpr std::size_t most_journal = std::size_t{1} << 31;

constexpr std::string_view own_suffix = ".jwcolor-journal";
constexpr char group_name[] = ".jwcolor-journal";

std::size_t payload_length(std::uint64_t count, bool packed) {
    return static_cast<std::size_t>(packed ? (count + 1) / 2 : count);
}

// A .jww drawing's chunk: two bytes an original, or one where they are all
// below 256.
std::size_t wide_payload_length(std::uint64_t count, bool packed) {
    return static_cast<std::size_t>(packed ? count : 2 * count);
}

std::uint64_t sum_of(const unsigned char* bytes, std::size_t n) {
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < n; at += block) sum = checksum(sum, bytes + at, std::min(block, n - at));
    return sum;
}

using Run = PositionRun;

std::array<Run, 2> runs_of(const ConversionWalk& walk) {
    return {Run{walk.first_position + line_colour_offset, line_record_size, walk.line_visits},
            Run{walk.first_position + line_record_size * walk.lines_walked + circle_colour_offset, circle_record_size,
                walk.circle_visits}};
}

std::vector<unsigned char> entry_head(const DrawingConversion& conversion) {
    std::vector<unsigned char> head;
    const std::string name = host_file_name(conversion.real_path);
    put_u16(head, name.size());
    head.insert(head.end(), name.begin(), name.end());
    head.insert(head.end(), conversion.id.begin(), conversion.id.end());
    const bool wide = conversion.format == format_jww;
    head.push_back(conversion.format);
    head.push_back(wide ? 2 : 1);   // bytes a colour field
    if (wide) {
        put_u16(head, conversion.wide_table.size());
        for (const auto& [from, to] : conversion.wide_table) {
            put_u16(head, from);
            put_u16(head, to);
        }
    } else {
        put_u16(head, 6);
        for (std::size_t k = 0; k < 6; ++k) {
            put_u16(head, k + 1);
            put_u16(head, conversion.targets[k]);
        }
    }
    put_u64(head, conversion.size);
    put_u64(head, conversion.header_length);
    put_u64(head, conversion.header_sum);
    put_u64(head, conversion.device);
    put_u64(head, conversion.inode);
    const std::array<Run, 2> walk_runs = runs_of(conversion.walk);
    const std::vector<Run> runs = wide ? conversion.runs : std::vector<Run>(walk_runs.begin(), walk_runs.end());
    // A .jww drawing's fields may need more runs than 16 bits count.
    if (wide)
        put_u64(head, runs.size());
    else
        put_u16(head, runs.size());
    for (const Run& run : runs) {
        put_u64(head, static_cast<std::uint64_t>(run.first));
        put_u64(head, static_cast<std::uint64_t>(run.step));
        put_u64(head, static_cast<std::uint64_t>(run.count));
    }
    return head;
}

// What an entry of a journal read back holds.
struct Chunk {
    std::int64_t first;
    std::int64_t count;
    std::size_t at;   // where its originals lie in `originals`
};

struct Entry {
    std::string name;
    std::array<unsigned char, 16> id{};
    unsigned format = 0;
    unsigned width = 0;
    std::vector<std::pair<unsigned, unsigned>> table;
    std::uint64_t size = 0;
    std::uint64_t header_length = 0;
    std::uint64_t header_sum = 0;
    std::uint64_t device = 0;   // where the drawing was: a hint, never the last word
    std::uint64_t inode = 0;
    std::vector<Run> runs;
    std::vector<unsigned char> originals;
    std::vector<std::uint16_t> wide_originals;   // those of a .jww drawing's 16-bit fields
    std::vector<Chunk> chunks;
};

struct Journal {
    std::vector<Entry> entries;
};

// Reads bytes off the front of a journal; `good` goes false at the first
// read past its end.
struct Reader {
    const unsigned char* at;
    const unsigned char* end;
    bool good = true;
    bool take(std::size_t n) {
        good = good && static_cast<std::size_t>(end - at) >= n;
        return good;
    }
    std::uint64_t u16() {
        if (!take(2)) return 0;
        const std::uint64_t v = at[0] | (at[1] << 8);
        at += 2;
        return v;
    }
    std::uint64_t u64() {
        if (!take(8)) return 0;
        const std::uint64_t v = get_u64(at);
        at += 8;
        return v;
    }
    unsigned u8() {
        if (!take(1)) return 0;
        return *at++;
    }
};

enum class Reading { whole, torn, not_ours };

// Reads a journal of this format; `torn` where it lacks its end whole (it
// never began), `not_ours` where it does not begin as one.
Reading read_journal(const std::vector<unsigned char>& bytes, Journal& journal) {
    // Made, and killed before its first bytes: it never began either.
    if (bytes.size() < magic_length)
        return std::equal(bytes.begin(), bytes.end(), magic) ? Reading::torn : Reading::not_ours;
    if (!std::equal(magic, magic + magic_length, bytes.begin())) return Reading::not_ours;
    if (bytes.size() < 2 * magic_length + 16) return Reading::torn;
    const std::size_t body = bytes.size() - 16;
    if (!std::equal(end_magic, end_magic + magic_length, bytes.begin() + static_cast<std::ptrdiff_t>(body)) ||
        get_u64(bytes.data() + body + 8) != sum_of(bytes.data(), body))
        return Reading::torn;
    Reader in{bytes.data() + magic_length, bytes.data() + body};
    const std::uint64_t count = in.u64();
    for (std::uint64_t e = 0; in.good && e < count; ++e) {
        Entry entry;
        const std::size_t name_length = in.u16();
        if (!in.take(name_length + 16)) break;
        entry.name.assign(reinterpret_cast<const char*>(in.at), name_length);
        in.at += name_length;
        std::memcpy(entry.id.data(), in.at, 16);
        in.at += 16;
        entry.format = in.u8();
        entry.width = in.u8();
        const std::size_t pairs = in.u16();
        for (std::size_t k = 0; in.good && k < pairs; ++k) {
            const unsigned from = static_cast<unsigned>(in.u16());
            entry.table.emplace_back(from, static_cast<unsigned>(in.u16()));
        }
        entry.size = in.u64();
        entry.header_length = in.u64();
        entry.header_sum = in.u64();
        entry.device = in.u64();
        entry.inode = in.u64();
        const bool wide = entry.format == format_jww;
        if (wide && entry.width != 2) in.good = false;
        const std::uint64_t runs = wide ? in.u64() : in.u16();
        if (runs > (std::uint64_t{1} << 32)) in.good = false;
        std::uint64_t visits = 0;
        for (std::uint64_t r = 0; in.good && r < runs; ++r) {
            const std::uint64_t first = in.u64();
            const std::uint64_t step = in.u64();
            const std::uint64_t n = in.u64();
            if (first > (std::uint64_t{1} << 62) || step > (std::uint64_t{1} << 32) || n > (std::uint64_t{1} << 40)) {
                in.good = false;
                break;
            }
            entry.runs.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(step),
                                  static_cast<std::int64_t>(n)});
            visits += n;
        }
        std::uint64_t next = 0;
        for (;;) {
            const std::uint64_t first = in.u64();
            const std::uint64_t field = in.u64();
            if (!in.good) break;
            if (first == end_of_entry) break;
            const bool packed = (field & packed_flag) != 0;
            const std::uint64_t n = field & ~packed_flag;
            const std::size_t length = wide ? wide_payload_length(n, packed) : payload_length(n, packed);
            if (n == 0 || first < next || first > visits || n > visits - first || !in.take(length)) {
                in.good = false;
                break;
            }
            entry.chunks.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(n),
                                    wide ? entry.wide_originals.size() : entry.originals.size()});
            for (std::uint64_t i = 0; i < n; ++i) {
                if (wide)
                    entry.wide_originals.push_back(
                        static_cast<std::uint16_t>(packed ? in.at[i] : in.at[2 * i] | (in.at[2 * i + 1] << 8)));
                else
                    entry.originals.push_back(packed ? (in.at[i / 2] >> (4 * (i % 2))) & 0x0F : in.at[i]);
            }
            in.at += length;
            next = first + n;
        }
        if (in.good) journal.entries.push_back(std::move(entry));
    }
    // Whole in its checksum but not in its parts: not a journal we wrote.
    if (!in.good || journal.entries.size() != count || in.at != in.end) return Reading::not_ours;
    return Reading::whole;
}

// ---- Finding a drawing's journal ----

bool is_group_journal(const std::string& path) { return host_file_name(path) == group_name; }

// A journal file read whole that lacks its end: it never began.
bool never_began(const FoundFile& file) {
    if (!file.regular || !file.whole) return false;
    Journal journal;
    return read_journal(file.bytes, journal) == Reading::torn;
}

FoundJournal found_at(const std::string& path, bool group) {
    const FoundFile file = look_at_file(path, 0);
    FoundJournal found;
    if (!file.exists) return found;
    found.path = path;
    found.group = group;
    found.state = file.live ? JournalState::live : JournalState::stale;
    return found;
}

// Whether a group journal may concern the drawing of the name, where the
// drawing can carry no mark: it names the drawing, or it cannot be read.
bool group_names(const std::string& journal, const std::string& name) {
    const FoundFile file = look_at_file(journal, most_journal);
    if (!file.exists) return false;
    if (!file.regular || !file.whole) return true;
    Journal read;
    switch (read_journal(file.bytes, read)) {
        case Reading::torn: return file.live;   // one that never began concerns nobody once its writer is gone
        case Reading::not_ours: return true;
        case Reading::whole: break;
    }
    return std::any_of(read.entries.begin(), read.entries.end(), [&](const Entry& e) { return e.name == name; });
}

// A checksum of a journal's full path, never 0: what a short mark keeps of
// the place its journal is in.
std::uint64_t place_of(const std::string& path) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : path) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    return h == 0 ? 1 : h;
}

// The mark's journal as a path: a short mark's name is beside the drawing.
std::string marked_journal(const Mark& mark, const std::string& real_path) {
    return mark.place == 0 ? mark.journal : host_path_in(host_directory_of(real_path), mark.journal);
}

// A mark for a journal at `path`: where the path is long, the journal's name
// and the checksum of its place, so that the mark stays inside the inode.
Mark mark_for(const std::string& path, const std::array<unsigned char, 16>& id) {
    constexpr std::size_t longest_inline = 40;
    if (path.size() <= longest_inline) return Mark{path, id, 0};
    return Mark{host_file_name(path), id, place_of(path)};
}

template <typename MarkOf, typename Unmark>
FoundJournal find_journal(const std::string& real_path, MarkOf&& mark_of, Unmark&& unmark) {
    bool kept = false;
    if (const std::optional<Mark> marked = mark_of(kept)) {
        const std::string journal = marked_journal(*marked, real_path);
        if (marked->place != 0 && place_of(journal) != marked->place) {
            // Moved away from the journal that holds its originals: refused
            // until it is moved back.
            FoundJournal moved;
            moved.state = JournalState::stale;
            moved.path = journal;
            moved.group = is_group_journal(journal);
            moved.moved = true;
            return moved;
        }
        const FoundJournal found = found_at(journal, is_group_journal(journal));
        if (found.state != JournalState::none) return found;
        // Left by a conversion that finished: journals go before their marks.
        unmark();
    }
    const FoundJournal own = found_at(journal_beside(real_path), false);
    if (own.state != JournalState::none || kept) return own;
    const std::string group = group_journal_path(host_directory_of(real_path));
    if (!group_names(group, host_file_name(real_path))) return {};
    return found_at(group, true);
}

// ---- Writing ----

void flush_blocks(JournalWriter& journal, bool all) {
    std::size_t at = 0;
    while (journal.pending.size() - at >= block || (all && at < journal.pending.size())) {
        const std::size_t n = std::min(block, journal.pending.size() - at);
        journal.sum = checksum(journal.sum, journal.pending.data() + at, n);
        append_held(journal.file, journal.pending.data() + at, n);
        at += n;
    }
    journal.pending.erase(journal.pending.begin(), journal.pending.begin() + static_cast<std::ptrdiff_t>(at));
}

void append(JournalWriter& journal, const std::vector<unsigned char>& bytes) {
    journal.pending.insert(journal.pending.end(), bytes.begin(), bytes.end());
    if (journal.pending.size() >= block) flush_blocks(journal, false);
}

// The chunk of visits [from, from + n), whose originals are `originals`.
void add_chunk(std::vector<unsigned char>& out, std::int64_t from, std::int64_t n, const unsigned char* originals,
               bool packed) {
    put_u64(out, static_cast<std::uint64_t>(from));
    put_u64(out, static_cast<std::uint64_t>(n) | (packed ? packed_flag : 0));
    if (packed) {
        // Colour codes are small: half the bytes to write.
        std::int64_t i = 0;
        for (; i + 1 < n; i += 2) out.push_back(static_cast<unsigned char>(originals[i] | (originals[i + 1] << 4)));
        if (i < n) out.push_back(originals[i]);
    } else {
        out.insert(out.end(), originals, originals + n);
    }
}

// Reads the originals of at most `wanted` visits of one kind from visit
// `from` on into originals at `at`, counting them; returns how many it read.
std::int64_t read_kind(DrawingConversion& conversion, ByteRewrite& rewrite, std::int64_t from, std::int64_t wanted,
                       std::vector<unsigned char>& originals, std::size_t at, bool& changes, bool& small) {
    const bool lines = from < conversion.walk.line_visits;
    const std::int64_t step = lines ? line_record_size : circle_record_size;
    if (originals.size() < at + static_cast<std::size_t>(wanted)) originals.resize(at + static_cast<std::size_t>(wanted));
    ByteTally tally{};
    const std::int64_t n = read_ahead(rewrite, conversion.walk.position(from), step, wanted, originals.data() + at, tally);
    auto& census = lines ? conversion.census.lines : conversion.census.circles;
    std::int64_t codes = 0;
    for (std::size_t c = 1; c <= 6; ++c) {
        census[c] += tally[c];
        codes += tally[c];
        changes = changes || (tally[c] > 0 && conversion.changing[c]);
    }
    census[0] += n - codes;
    unsigned char any = 0;
    for (std::int64_t i = 0; i < n; ++i) any |= originals[at + static_cast<std::size_t>(i)];
    small = small && any < 16;
    return n;
}

// Removes what a journal that could not be written whole made: the marks,
// then the file.
void undo_journal(JournalWriter& journal, const std::vector<DrawingConversion*>& conversions) {
    for (DrawingConversion* conversion : conversions)
        if (conversion->marked) {
            remove_mark(*conversion->files, conversion->drawing);
            conversion->marked = false;
        }
    remove_held_file(journal.file);
    journal.made = false;
    journal.pending.clear();
}

// ---- Ending an interrupted conversion ----

enum class Ending { resume, rollback };

// Closes what an interrupted ending left open, without raising again.
struct OpenFiles {
    FileTable files;
    ~OpenFiles() {
        while (!files.open.empty()) discard_file(files, files.open.begin()->first);
    }
};

[[noreturn]] void refuse(JournalProblem problem, const std::string& journal, const std::string& owner = "") {
    JournalRefusal refusal;
    refusal.error_number = problem == JournalProblem::live ? err::write_protected : err::path_access_error;
    refusal.site = site_of(__FILE__, __LINE__);
    refusal.problem = problem;
    refusal.journal = journal;
    refusal.owner = owner;
    throw refusal;
}

// The journal may be applied to the drawing: a regular file, owned by the
// runner or by the drawing's owner, that nobody else may write.
const FoundFile& trusted(const FoundFile& file, const std::string& path, uid_t drawing_owner) {
    if (!file.regular) refuse(file.unreadable ? JournalProblem::unreadable : JournalProblem::not_a_file, path);
    if (file.owner != running_user() && file.owner != drawing_owner)
        refuse(JournalProblem::foreign, path, user_name(file.owner));
    if ((file.mode & 022) != 0) refuse(JournalProblem::writable, path, user_name(file.owner));
    if (!file.whole) refuse(JournalProblem::damaged, path);
    return file;
}

// Reads the bytes of visits [from, to) of the runs into out.
void read_run_visits(FileTable& files, int drawing, const std::vector<Run>& runs, std::int64_t from, std::int64_t to,
                     Text& out) {
    out.clear();
    std::int64_t base = 0;
    for (const Run& run : runs) {
        const std::int64_t lo = std::max(from, base);
        const std::int64_t hi = std::min(to, base + run.count);
        if (lo < hi) get_spaced_bytes(files, drawing, run.first + run.step * (lo - base), run.step, hi - lo, out);
        base += run.count;
    }
}

std::int64_t run_position(const std::vector<Run>& runs, std::int64_t i) {
    for (const Run& run : runs) {
        if (i < run.count) return run.first + run.step * i;
        i -= run.count;
    }
    return 0;
}

std::uint64_t header_sum_of(FileTable& files, int drawing, std::uint64_t length) {
    Text header(static_cast<std::size_t>(length), '\0');
    if (length > 0) get_byte(files, drawing, 1, header);
    return checksum(0, reinterpret_cast<const unsigned char*>(header.data()), header.size());
}

// The entry of the drawing: the one its mark names, or else the only one of
// its own journal or the one of its name in a group journal.
const Entry* entry_of(const Journal& journal, const std::optional<Mark>& mark, const std::string& name, bool group) {
    for (const Entry& entry : journal.entries) {
        if (mark ? entry.id == mark->id : group ? entry.name == name : true) return &entry;
    }
    return nullptr;
}

// Whether another drawing of a group journal may still wait for it: its
// drawing is there under its name and, where marks are kept, marked with
// the entry's id.
// Where the file system keeps no marks: whether an entry's drawing still
// waits for this ending, told by its bytes. Once ended, every journalled
// position holds what the ending makes of it: its target after a resume, its
// original after a rollback. A drawing that cannot be read waits.
bool waits_by_its_bytes(const Entry& entry, const std::string& path, Ending ending) {
    if (entry.width != 1 && entry.width != 2) return true;
    const auto target_of = [&](unsigned original) {
        for (const auto& [from, to] : entry.table)
            if (from == original) return to;
        return original;
    };
    try {
        OpenFiles open;
        open_host_byte_reading(open.files, path, 1);
        Text value(entry.width, '\0');
        for (const Chunk& chunk : entry.chunks)
            for (std::int64_t i = 0; i < chunk.count; ++i) {
                const std::size_t at = chunk.at + static_cast<std::size_t>(i);
                const unsigned original = entry.width == 2 ? entry.wide_originals[at] : entry.originals[at];
                get_byte(open.files, 1, run_position(entry.runs, chunk.first + i), value);
                unsigned now = static_cast<unsigned char>(value[0]);
                if (entry.width == 2) now |= static_cast<unsigned>(static_cast<unsigned char>(value[1])) << 8;
                if (now != (ending == Ending::resume ? target_of(original) : original)) return true;
            }
    } catch (const RunError&) {
        return true;
    }
    return false;
}

bool others_wait(const Journal& journal, const Entry& done, const std::string& directory, Ending ending) {
    for (const Entry& entry : journal.entries) {
        if (&entry == &done) continue;
        const std::string path = host_path_in(directory, entry.name);
        if (!name_taken(path)) continue;
        if (!marks_kept_at(path)) {
            if (waits_by_its_bytes(entry, path, ending)) return true;
            continue;
        }
        const std::optional<Mark> mark = read_mark_at(path);
        if (mark && mark->id == entry.id) return true;
    }
    return false;
}

void end_old_conversion(FileTable& files, const std::string& journal_file, const std::vector<unsigned char>& bytes,
                        Ending ending);

// The journalled bytes of a .jwc drawing checked against it, then each
// made its target (resume) or its original (rollback).
void settle_jwc(FileTable& files, const Entry& entry, Ending ending, const std::string& journal_file) {
    if (entry.width != 1) refuse(JournalProblem::not_fitting, journal_file);
    std::array<unsigned char, 6> targets{};
    for (std::size_t k = 0; k < 6; ++k) targets[k] = static_cast<unsigned char>(k + 1);
    for (const auto& [from, to] : entry.table) {
        if (from < 1 || from > 6 || to < 1 || to > 6) refuse(JournalProblem::not_fitting, journal_file);
        targets[from - 1] = static_cast<unsigned char>(to);
    }
    CheckedDrawing checked;
    try {
        checked = check_open_drawing(files, false);
    } catch (const RunError&) {
        refuse(JournalProblem::not_fitting, journal_file);
    }
    const ConversionWalk walk = walk_inside(checked.header, static_cast<std::int64_t>(entry.size));
    const std::array<Run, 2> runs = runs_of(walk);
    if (entry.runs.size() != runs.size() || entry.header_length != static_cast<std::uint64_t>(walk.first_position - 1) ||
        header_sum_of(files, 1, entry.header_length) != entry.header_sum)
        refuse(JournalProblem::not_fitting, journal_file);
    for (std::size_t r = 0; r < runs.size(); ++r)
        if (entry.runs[r].first != runs[r].first || entry.runs[r].step != runs[r].step ||
            entry.runs[r].count != runs[r].count)
            refuse(JournalProblem::not_fitting, journal_file);
    const auto target_of = [&](unsigned char original) {
        return original >= 1 && original <= 6 ? targets[original - 1] : original;
    };
    Text current;
    Text wanted(1, '\0');
    for (const bool write : {false, true}) {
        for (const Chunk& chunk : entry.chunks) {
            for (std::int64_t from = chunk.first; from < chunk.first + chunk.count;) {
                const std::int64_t to = std::min(chunk.first + chunk.count, from + check_block);
                read_run_visits(files, 1, entry.runs, from, to, current);
                const unsigned char* originals = &entry.originals[chunk.at + static_cast<std::size_t>(from - chunk.first)];
                for (std::int64_t i = 0; i < to - from; ++i) {
                    const auto byte = static_cast<unsigned char>(current[static_cast<std::size_t>(i)]);
                    const unsigned char want = ending == Ending::resume ? target_of(originals[i]) : originals[i];
                    if (!write) {
                        if (byte != originals[i] && byte != target_of(originals[i]))
                            refuse(JournalProblem::not_fitting, journal_file);
                    } else if (byte != want) {
                        wanted[0] = static_cast<char>(want);
                        put_byte(files, 1, run_position(entry.runs, from + i), wanted);
                    }
                }
                from = to;
            }
        }
    }
}

// The journalled fields of a .jww drawing checked against it, then each
// made its target (resume) or its original (rollback). The drawing is read
// whole again: every journalled position must be the pen colour of one of
// its records of a kind a conversion may change, the table's codes colours
// a table may name, and every field's value its original or its target.
void settle_jww(FileTable& files, const Entry& entry, Ending ending, const std::string& journal_file) {
    if (entry.width != 2) refuse(JournalProblem::not_fitting, journal_file);
    JwwColourTable table;
    for (const auto& [from, to] : entry.table) {
        if (from == to || !is_jww_table_colour(from) || !is_jww_table_colour(to))
            refuse(JournalProblem::not_fitting, journal_file);
        table.target[from] = static_cast<std::uint16_t>(to);
    }
    Text bytes(static_cast<std::size_t>(entry.size), '\0');
    if (!bytes.empty()) get_byte(files, 1, 1, bytes);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    JwwReading reading;
    try {
        reading = read_jww(view);
    } catch (const JwwRefusal&) {
        refuse(JournalProblem::not_fitting, journal_file);
    }
    if (entry.header_length != static_cast<std::uint64_t>(reading.header.size) ||
        checksum(0, view.data(), static_cast<std::size_t>(entry.header_length)) != entry.header_sum)
        refuse(JournalProblem::not_fitting, journal_file);
    // The colour positions (1-based) a conversion may write, in file order.
    std::vector<std::int64_t> fields;
    for (const JwwRecord& r : reading.records)
        if (jww_kind_converted(r.kind, JwwPlanOptions{true, true})) fields.push_back(r.colour_position() + 1);
    const auto value_at = [&](std::int64_t p) {
        return static_cast<std::uint16_t>(view[static_cast<std::size_t>(p - 1)] | (view[static_cast<std::size_t>(p)] << 8));
    };
    const auto target_of = [&](std::uint16_t original) {
        return original < table.target.size() ? table.target[original] : original;
    };
    std::vector<std::int64_t> positions;
    for (const Run& run : entry.runs)
        for (std::int64_t k = 0; k < run.count; ++k) positions.push_back(run.first + run.step * k);
    const auto position = [&](std::int64_t visit) { return positions[static_cast<std::size_t>(visit)]; };
    for (const Chunk& chunk : entry.chunks)
        for (std::int64_t i = 0; i < chunk.count; ++i) {
            const std::int64_t p = position(chunk.first + i);
            const std::uint16_t original = entry.wide_originals[chunk.at + static_cast<std::size_t>(i)];
            if (!std::binary_search(fields.begin(), fields.end(), p)) refuse(JournalProblem::not_fitting, journal_file);
            const std::uint16_t now = value_at(p);
            if (now != original && now != target_of(original)) refuse(JournalProblem::not_fitting, journal_file);
        }
    Text wanted(2, '\0');
    for (const Chunk& chunk : entry.chunks)
        for (std::int64_t i = 0; i < chunk.count; ++i) {
            const std::int64_t p = position(chunk.first + i);
            const std::uint16_t original = entry.wide_originals[chunk.at + static_cast<std::size_t>(i)];
            const std::uint16_t want = ending == Ending::resume ? target_of(original) : original;
            if (value_at(p) == want) continue;
            wanted[0] = static_cast<char>(want & 0xFF);
            wanted[1] = static_cast<char>(want >> 8);
            put_byte(files, 1, p, wanted);
        }
}

bool end_conversion(const std::string& drawing_path, Ending ending) {
    OpenFiles open_files;
    FileTable& files = open_files.files;
    open_host_file(files, drawing_path, 1, FileMode::byte_access, false);
    lock_file(files, 1);
    const std::string real_path = real_path_of(files, 1);
    const FoundJournal found = journal_of_open(files, 1, real_path);
    if (found.state == JournalState::none) return false;
    if (found.state == JournalState::live) refuse(JournalProblem::live, found.path);
    if (found.moved) refuse(JournalProblem::moved, found.path);
    struct stat st {};
    const uid_t drawing_owner = ::fstat(files.open.at(1).handle, &st) == 0 ? st.st_uid : running_user();
    const FoundFile file = look_at_file(found.path, most_journal);
    trusted(file, found.path, drawing_owner);
    if (file.bytes.size() >= magic_length && std::equal(old_magic, old_magic + magic_length, file.bytes.begin())) {
        end_old_conversion(files, found.path, file.bytes, ending);
        return true;
    }
    Journal journal;
    const std::optional<Mark> mark = read_mark(files, 1);
    switch (read_journal(file.bytes, journal)) {
        case Reading::not_ours: refuse(JournalProblem::damaged, found.path);
        case Reading::torn:
            // Never began: no drawing of it was touched, so it goes with the
            // mark (the marks of a group journal's other drawings then name
            // a journal that is gone, and go at their next look).
            if (mark) remove_mark(files, 1);
            if (file.owner == running_user()) ::unlink(found.path.c_str());
            close_all_files(files);
            return false;
        case Reading::whole: break;
    }
    const Entry* entry = entry_of(journal, mark, host_file_name(real_path), found.group);
    if (entry == nullptr) refuse(JournalProblem::not_fitting, found.path);
    // A drawing marked by the conversion is its drawing by any name, on any
    // mount. An unmarked one, where marks are kept, is its drawing only
    // where it is still the file the journal was written for (a journal that
    // outlived its conversion): another file put in its place is not.
    if (!mark && marks_kept(files, 1)) {
        const FileIdentity now = file_identity(files, 1);
        if (now.device != entry->device || now.inode != entry->inode) refuse(JournalProblem::not_fitting, found.path);
    }
    // The drawing is the one the entry was written for, as it was: its size,
    // its header, its colour positions, and every journalled byte its
    // original or its target.
    const auto length = static_cast<std::uint64_t>(file_length(files, 1));
    if (entry->size != length) refuse(JournalProblem::not_fitting, found.path);
    if (entry->format == format_jww)
        settle_jww(files, *entry, ending, found.path);
    else if (entry->format == format_jwc)
        settle_jwc(files, *entry, ending, found.path);
    else
        refuse(JournalProblem::not_fitting, found.path);
    sync_file(files, 1);
    // Not waited for on the disk: a journal that a power cut brings back
    // finds every position at its end already, and ending it again writes
    // nothing. The mark goes after the journal.
    if (!found.group || !others_wait(journal, *entry, host_directory_of(found.path), ending)) ::unlink(found.path.c_str());
    if (mark) remove_mark(files, 1);
    close_all_files(files);
    return true;
}

// ---- The journals of the earlier format ----
//
// The head: magic, seven fields (device, inode, size, first position, lines
// walked, the two visit counts), the six targets, the head's checksum. A
// chunk: its first visit, its count, the originals, its checksum. The
// positions behind the last whole chunk were not touched by the pass.
constexpr std::size_t old_head_body = magic_length + 8 * 7 + 6;
constexpr std::size_t old_head_length = old_head_body + 8;

void end_old_conversion(FileTable& files, const std::string& journal_file, const std::vector<unsigned char>& read,
                        Ending ending) {
    const unsigned char* bytes = read.data();
    const std::size_t size_read = read.size();
    if (size_read < old_head_length) refuse(JournalProblem::damaged, journal_file);
    const std::uint64_t head_sum = checksum(0, bytes, old_head_body);
    if (get_u64(bytes + old_head_body) != head_sum) refuse(JournalProblem::damaged, journal_file);
    const FileIdentity drawing{get_u64(bytes + 8), get_u64(bytes + 16), get_u64(bytes + 24)};
    ConversionWalk walk;
    walk.first_position = static_cast<std::int64_t>(get_u64(bytes + 32));
    walk.lines_walked = static_cast<std::int64_t>(get_u64(bytes + 40));
    walk.line_visits = static_cast<std::int64_t>(get_u64(bytes + 48));
    walk.circle_visits = static_cast<std::int64_t>(get_u64(bytes + 56));
    std::array<unsigned char, 6> targets{};
    for (std::size_t k = 0; k < 6; ++k) {
        targets[k] = bytes[64 + k];
        if (targets[k] < 1 || targets[k] > 6) refuse(JournalProblem::damaged, journal_file);
    }
    if (walk.line_visits < 0 || walk.circle_visits < 0 || walk.lines_walked < walk.line_visits ||
        walk.size() < walk.line_visits || walk.first_position < 1)
        refuse(JournalProblem::damaged, journal_file);
    std::vector<Chunk> chunks;
    std::vector<unsigned char> originals;
    const auto visits = static_cast<std::uint64_t>(walk.size());
    std::uint64_t next = 0;
    for (std::size_t at = old_head_length; size_read - at >= 24;) {
        const std::uint64_t first = get_u64(bytes + at);
        const std::uint64_t field = get_u64(bytes + at + 8);
        const bool packed = (field & packed_flag) != 0;
        const std::uint64_t count = field & ~packed_flag;
        if (count == 0 || first < next || first > visits || count > visits - first ||
            payload_length(count, packed) > size_read - at - 24)
            break;
        const std::size_t end = at + 16 + payload_length(count, packed);
        if (checksum(head_sum, bytes + at, end - at) != get_u64(bytes + end)) break;
        chunks.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(count), originals.size()});
        const unsigned char* payload = bytes + at + 16;
        for (std::uint64_t i = 0; i < count; ++i)
            originals.push_back(packed ? (payload[i / 2] >> (4 * (i % 2))) & 0x0F : payload[i]);
        next = first + count;
        at = end + 8;
    }
    // Such a journal knows its drawing by device and inode, which a share
    // may renumber: its size, its walk and its bytes must fit as well.
    const FileIdentity now = file_identity(files, 1);
    if (now.device != drawing.device || now.inode != drawing.inode) refuse(JournalProblem::not_fitting, journal_file);
    std::int64_t inside = visits_inside(walk.first_position + line_colour_offset, line_record_size, walk.line_visits,
                                        static_cast<std::int64_t>(now.size));
    if (inside == walk.line_visits)
        inside += visits_inside(walk.first_position + line_record_size * walk.lines_walked + circle_colour_offset,
                                circle_record_size, walk.circle_visits, static_cast<std::int64_t>(now.size));
    const auto target_of = [&](unsigned char original) {
        return original >= 1 && original <= 6 ? targets[original - 1] : original;
    };
    const std::vector<Run> runs(std::begin(runs_of(walk)), std::end(runs_of(walk)));
    Text current;
    for (const Chunk& chunk : chunks) {
        for (std::int64_t from = chunk.first; from < std::min(chunk.first + chunk.count, inside);) {
            const std::int64_t to = std::min({chunk.first + chunk.count, inside, from + check_block});
            read_run_visits(files, 1, runs, from, to, current);
            for (std::int64_t i = 0; i < to - from; ++i) {
                const unsigned char original = originals[chunk.at + static_cast<std::size_t>(from - chunk.first + i)];
                const auto byte = static_cast<unsigned char>(current[static_cast<std::size_t>(i)]);
                if (byte != original && byte != target_of(original)) refuse(JournalProblem::not_fitting, journal_file);
            }
            from = to;
        }
    }
    Text wanted(1, '\0');
    const auto settle = [&](std::int64_t from, std::int64_t to, const unsigned char* chunk_originals) {
        for (to = std::min(to, inside); from < to;) {
            const std::int64_t end = std::min(to, from + check_block);
            read_run_visits(files, 1, runs, from, end, current);
            for (std::int64_t i = 0; i < end - from; ++i) {
                const auto byte = static_cast<unsigned char>(current[static_cast<std::size_t>(i)]);
                const unsigned char original = chunk_originals ? chunk_originals[i] : byte;
                const unsigned char want = ending == Ending::resume ? target_of(original) : original;
                if (byte == want) continue;
                wanted[0] = static_cast<char>(want);
                put_byte(files, 1, walk.position(from + i), wanted);
            }
            if (chunk_originals) chunk_originals += end - from;
            from = end;
        }
    };
    std::int64_t next_visit = 0;
    for (const Chunk& chunk : chunks) {
        settle(next_visit, chunk.first, nullptr);
        settle(chunk.first, chunk.first + chunk.count, &originals[chunk.at]);
        next_visit = chunk.first + chunk.count;
    }
    settle(next_visit, walk.size(), nullptr);
    sync_file(files, 1);
    close_all_files(files);
    ::unlink(journal_file.c_str());
}

}  // namespace

std::int64_t ConversionWalk::position(std::int64_t i) const {
    if (i < line_visits) return first_position + line_record_size * i + line_colour_offset;
    return first_position + line_record_size * lines_walked + circle_record_size * (i - line_visits) +
           circle_colour_offset;
}

ConversionWalk walk_inside(const DrawingHeader& header, std::int64_t length) {
    ConversionWalk walk;
    walk.first_position = header.first_position;
    walk.lines_walked = visit_count(header.line_count);
    walk.line_visits = visits_inside(line_colour_position(header, 1), line_record_size, walk.lines_walked, length);
    // The circle positions lie behind every line record counted; when the
    // lines already run past the end, none of them is inside.
    if (walk.line_visits == walk.lines_walked)
        walk.circle_visits = visits_inside(circle_colour_position(header, 1), circle_record_size,
                                           visit_count(header.circle_count), length);
    return walk;
}

unsigned char converted_byte(const ConversionTable& table, unsigned char original) {
    if (original < 1 || original > 6) return original;
    const Text& target = table.target[original - 1];
    return target.empty() ? original : static_cast<unsigned char>(target[0]);
}

ByteTable table_image(const ConversionTable& table) {
    ByteTable image{};
    for (std::size_t b = 0; b < image.size(); ++b) image[b] = converted_byte(table, static_cast<unsigned char>(b));
    return image;
}

std::string journal_path(const std::string& drawing_path) { return journal_beside(real_host_path(drawing_path)); }

std::string journal_beside(const std::string& real) {
    const auto slash = real.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : real.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
    return directory + "." + name + std::string(own_suffix);
}

std::string group_journal_path(const std::string& directory) { return host_path_in(directory, group_name); }

FoundJournal journal_of_open(FileTable& files, int number, const std::string& real_path) {
    return find_journal(
        real_path, [&](bool& kept) { return read_mark(files, number, &kept); },
        [&] {
            if (is_writable(files, number)) remove_mark(files, number);
        });
}

FoundJournal journal_of(const std::string& drawing_path) {
    const std::string real_path = real_host_path(drawing_path);
    return find_journal(
        real_path, [&](bool& kept) { return read_mark_at(real_path, &kept); }, [] {});
}

bool has_journal(const std::string& drawing_path) { return journal_of(drawing_path).state != JournalState::none; }

bool conversion_interrupted(const std::string& drawing_path) {
    const FoundJournal found = journal_of(drawing_path);
    if (found.state == JournalState::none) return false;
    if (found.state == JournalState::stale) {
        // One that never began beside a drawing another process holds is
        // that process's own, made and not yet locked: in the making, not
        // interrupted. (Beside a drawing nobody holds, a kill cut it short
        // in its write: --resume finds that it never began and removes it.)
        return !(locked_elsewhere(drawing_path) && never_began(look_at_file(found.path, most_journal)));
    }
    // A journal held by its writer whose drawing nobody holds was left by a
    // writer that lives on without converting it (another client of a share
    // stopped, say): it is as stale as any. Its writer may also have ended
    // between the two looks, removing the journal before it let the drawing
    // go: the journal must still be there after the look at the drawing.
    return !locked_elsewhere(drawing_path) && look_at_file(found.path, 0).exists;
}

namespace {

DrawingConversion conversion_of(FileTable& files, int drawing, const std::string& real_path, const ConversionWalk& walk,
                                const ConversionTable& table) {
    DrawingConversion conversion;
    conversion.files = &files;
    conversion.drawing = drawing;
    conversion.real_path = real_path;
    conversion.walk = walk;
    for (std::size_t k = 0; k < 6; ++k) {
        conversion.targets[k] = converted_byte(table, static_cast<unsigned char>(k + 1));
        conversion.changing[k + 1] = conversion.targets[k] != k + 1;
    }
    const FileIdentity identity = identity_at_opening(files, drawing);
    conversion.size = identity.size;
    conversion.device = identity.device;
    conversion.inode = identity.inode;
    conversion.header_length = static_cast<std::uint64_t>(std::max<std::int64_t>(walk.first_position - 1, 0));
    return conversion;
}

// Reads every colour code of the conversion's walk once, counts it, and
// hands each chunk of a window that holds a change to `chunk`.
template <typename Chunk>
void read_codes(DrawingConversion& conversion, Chunk&& chunk) {
    FileTable& files = *conversion.files;
    const ConversionWalk& walk = conversion.walk;
    ByteTable unchanged{};
    for (std::size_t b = 0; b < unchanged.size(); ++b) unchanged[b] = static_cast<unsigned char>(b);
    std::vector<unsigned char> originals;
    ByteRewrite rewrite(files, conversion.drawing, unchanged);
    const std::int64_t most_lines = static_cast<std::int64_t>(window_size) / line_record_size + 1;
    const std::int64_t most_circles = static_cast<std::int64_t>(window_size) / circle_record_size + 1;
    for (std::int64_t from = 0; from < walk.size() && rewrite.faulted_at == 0;) {
        const bool lines = from < walk.line_visits;
        const std::int64_t wanted =
            std::min((lines ? walk.line_visits : walk.size()) - from, lines ? most_lines : most_circles);
        bool changes = false;
        bool small = true;
        const std::int64_t n = read_kind(conversion, rewrite, from, wanted, originals, 0, changes, small);
        if (changes) {
            conversion.changes = true;
            chunk(from, n, originals.data(), small);
        }
        from += n;
    }
    // A read that faulted: the get of that byte raises its error.
    if (rewrite.faulted_at != 0) {
        Text one(1, '\0');
        get_byte(files, conversion.drawing, static_cast<std::int64_t>(rewrite.faulted_at), one);
    }
}

void put_end_of_entry(std::vector<unsigned char>& out) {
    put_u64(out, end_of_entry);
    put_u64(out, 0);
}

// Ends a journal whose entries are all written: the last block, the end
// with the checksum of all before it, and the syncs.
void finish_journal(JournalWriter& journal, bool durable) {
    flush_blocks(journal, true);
    std::vector<unsigned char> end(end_magic, end_magic + magic_length);
    put_u64(end, journal.sum);
    append_held(journal.file, end.data(), end.size());
    if (durable) {
        sync_held(journal.file, true);
        sync_marks_with(journal.file);
    }
}

}  // namespace

DrawingConversion read_conversion(FileTable& files, int drawing, const std::string& real_path,
                                  const ConversionWalk& walk, const ConversionTable& table) {
    DrawingConversion conversion = conversion_of(files, drawing, real_path, walk, table);
    read_codes(conversion, [&](std::int64_t from, std::int64_t n, const unsigned char* originals, bool small) {
        add_chunk(conversion.entry, from, n, originals, small);
    });
    if (conversion.changes) conversion.header_sum = header_sum_of(files, drawing, conversion.header_length);
    return conversion;
}

DrawingConversion journal_conversion(FileTable& files, int drawing, const std::string& real_path,
                                     const ConversionWalk& walk, const ConversionTable& table, JournalWriter& journal,
                                     bool durable) {
    DrawingConversion conversion = conversion_of(files, drawing, real_path, walk, table);
    conversion.header_sum = header_sum_of(files, drawing, conversion.header_length);
    const std::vector<DrawingConversion*> conversions{&conversion};
    std::vector<unsigned char> chunk;
    try {
        read_codes(conversion, [&](std::int64_t from, std::int64_t n, const unsigned char* originals, bool small) {
            if (!journal.made && !journal.refused) {
                // Made at the first change: a drawing that needs none gets no journal.
                const Creation made = create_held_file(journal.file, journal_beside(real_path));
                if (made == Creation::taken) raise_error(err::write_protected);
                if (made == Creation::refused) {
                    journal.refused = true;
                    return;
                }
                journal.made = true;
                conversion.id = new_conversion_id();
                conversion.marked = set_mark(files, drawing, Mark{journal.file.path, conversion.id});
                journal.pending.assign(magic, magic + magic_length);
                put_u64(journal.pending, 1);
                append(journal, entry_head(conversion));
            }
            if (!journal.made) return;
            chunk.clear();
            add_chunk(chunk, from, n, originals, small);
            append(journal, chunk);
        });
        if (journal.made) {
            chunk.clear();
            put_end_of_entry(chunk);
            append(journal, chunk);
            finish_journal(journal, durable);
        }
    } catch (const RunError&) {
        if (journal.made) undo_journal(journal, conversions);
        throw;
    }
    return conversion;
}

DrawingConversion jww_conversion(FileTable& files, int drawing, const std::string& real_path,
                                 const JwwReading& reading, const JwwPlan& plan, const JwwColourTable& table) {
    DrawingConversion conversion;
    conversion.files = &files;
    conversion.drawing = drawing;
    conversion.real_path = real_path;
    conversion.format = format_jww;
    for (std::size_t c = 0; c < table.target.size(); ++c)
        if (table.target[c] != c) conversion.wide_table.emplace_back(static_cast<std::uint16_t>(c), table.target[c]);
    const FileIdentity identity = identity_at_opening(files, drawing);
    conversion.size = identity.size;
    conversion.device = identity.device;
    conversion.inode = identity.inode;
    conversion.header_length = static_cast<std::uint64_t>(reading.header.size);
    conversion.changes = !plan.fields.empty();
    // Records of one kind follow each other at one step: a few runs.
    for (const JwwField& field : plan.fields) {
        const std::int64_t p = field.position + 1;
        if (!conversion.runs.empty()) {
            Run& last = conversion.runs.back();
            if (last.count == 1) {
                last.step = p - last.first;
                last.count = 2;
                continue;
            }
            if (p == last.first + last.step * last.count) {
                ++last.count;
                continue;
            }
        }
        conversion.runs.push_back({p, 0, 1});
    }
    constexpr std::size_t chunk_fields = std::size_t{1} << 16;
    for (std::size_t from = 0; from < plan.fields.size(); from += chunk_fields) {
        const std::size_t n = std::min(chunk_fields, plan.fields.size() - from);
        bool small = true;
        for (std::size_t i = from; i < from + n; ++i) small = small && plan.fields[i].original < 0x100;
        put_u64(conversion.entry, from);
        put_u64(conversion.entry, n | (small ? packed_flag : 0));
        for (std::size_t i = from; i < from + n; ++i) {
            const std::uint16_t original = plan.fields[i].original;
            if (small)
                conversion.entry.push_back(static_cast<unsigned char>(original));
            else
                put_u16(conversion.entry, original);
        }
    }
    if (conversion.changes) conversion.header_sum = header_sum_of(files, drawing, conversion.header_length);
    return conversion;
}

Creation write_journal(JournalWriter& journal, const std::string& path,
                       const std::vector<DrawingConversion*>& conversions, bool durable) {
    // Marked first, even before the journal is made: a kill after the marks
    // leaves drawings whose journal is absent or never began, untouched,
    // and each of them finds it and lets it go. One id from the host for the
    // group; each drawing's differs in its last bytes.
    const std::array<unsigned char, 16> id = new_conversion_id();
    for (std::size_t i = 0; i < conversions.size(); ++i) {
        DrawingConversion* conversion = conversions[i];
        conversion->id = id;
        conversion->id[14] ^= static_cast<unsigned char>(i & 0xFF);
        conversion->id[15] ^= static_cast<unsigned char>((i >> 8) & 0xFF);
        conversion->marked = set_mark(*conversion->files, conversion->drawing, mark_for(path, conversion->id));
    }
    const Creation made = create_held_file(journal.file, path);
    if (made == Creation::refused) journal.refused = true;
    if (made != Creation::made) {
        undo_journal(journal, conversions);
        return made;
    }
    journal.made = true;
    journal.sum = 0;
    try {
        journal.pending.assign(magic, magic + magic_length);
        put_u64(journal.pending, conversions.size());
        for (DrawingConversion* conversion : conversions) {
            append(journal, entry_head(*conversion));
            append(journal, conversion->entry);
            std::vector<unsigned char> end;
            put_end_of_entry(end);
            append(journal, end);
            // Its chunks are on their way: the memory goes.
            std::vector<unsigned char>().swap(conversion->entry);
        }
        finish_journal(journal, durable);
    } catch (const RunError&) {
        undo_journal(journal, conversions);
        throw;
    }
    return Creation::made;
}

void end_journal(JournalWriter& journal, const std::vector<DrawingConversion*>& conversions) {
    if (!journal.made) return;
    remove_held_file(journal.file);
    journal.made = false;
    for (DrawingConversion* conversion : conversions)
        if (conversion->marked) {
            remove_mark(*conversion->files, conversion->drawing);
            conversion->marked = false;
        }
}

bool remove_if_never_began(const std::string& journal_path) {
    const FoundFile file = look_at_file(journal_path, most_journal);
    if (file.live || file.owner != running_user() || !never_began(file)) return false;
    return ::unlink(journal_path.c_str()) == 0;
}

bool resume_conversion(const std::string& drawing_path) { return end_conversion(drawing_path, Ending::resume); }
bool rollback_conversion(const std::string& drawing_path) { return end_conversion(drawing_path, Ending::rollback); }

}  // namespace jw
