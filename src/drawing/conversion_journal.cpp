#include "drawing/conversion_journal.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "platform/host_files.h"
#include "system/run_error.h"

namespace jw {

namespace {

// The head: magic, seven fields, the six targets, the head's checksum.
// A chunk: its first visit, its count, the originals, its checksum.
constexpr char journal_magic[] = "JWCJRNL2";
constexpr std::size_t magic_length = 8;
constexpr std::size_t field_count = 7;   // device, inode, size, first position, lines walked, the two visit counts
constexpr std::size_t head_body = magic_length + 8 * field_count + 6;
constexpr std::size_t head_length = head_body + 8;
constexpr std::size_t chunk_head = 16;
constexpr std::size_t checksum_length = 8;
constexpr std::size_t large_write = std::size_t{1} << 16;   // chunks gathered into one write, for the disk order
constexpr std::int64_t check_block = 1 << 16;                // visits read at a time by resume and rollback

void put_u64(std::vector<unsigned char>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_u64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
    return word;
}

// A checksum of 64 bits, eight bytes at a time in four lanes: enough to tell
// a chunk written whole from one a kill cut short or from the stale blocks a
// power cut can leave behind a file's end, and cheap beside the walk.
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

// How many of the walk's visits lie inside a file of the given length.
std::int64_t inside_of(const ConversionWalk& walk, std::int64_t length) {
    const std::int64_t lines =
        visits_inside(walk.first_position + line_colour_offset, line_record_size, walk.line_visits, length);
    if (lines < walk.line_visits) return lines;
    return lines + visits_inside(walk.first_position + line_record_size * walk.lines_walked + circle_colour_offset,
                                 circle_record_size, walk.circle_visits, length);
}

// Reads the bytes of visits [from, to) of the walk into out: the line
// records' and then the circle records', each evenly spaced.
void read_visits(FileTable& files, int drawing, const ConversionWalk& walk, std::int64_t from, std::int64_t to,
                 Text& out) {
    out.clear();
    const std::int64_t lines_end = std::min(to, walk.line_visits);
    if (from < lines_end) get_spaced_bytes(files, drawing, walk.position(from), line_record_size, lines_end - from, out);
    const std::int64_t circles_from = std::max(from, walk.line_visits);
    if (circles_from < to)
        get_spaced_bytes(files, drawing, walk.position(circles_from), circle_record_size, to - circles_from, out);
}

// The count field of a chunk: its visits, and in its top bit whether its
// originals are packed two to a byte (the first in the low half).
constexpr std::uint64_t packed_flag = std::uint64_t{1} << 63;

std::size_t payload_length(std::uint64_t count, bool packed) {
    return static_cast<std::size_t>(packed ? (count + 1) / 2 : count);
}

std::vector<unsigned char> journal_head(const FileIdentity& identity, const ConversionWalk& walk,
                                        const std::array<unsigned char, 6>& targets) {
    std::vector<unsigned char> head;
    head.reserve(head_length);
    head.insert(head.end(), journal_magic, journal_magic + magic_length);
    for (std::uint64_t field :
         {identity.device, identity.inode, identity.size, static_cast<std::uint64_t>(walk.first_position),
          static_cast<std::uint64_t>(walk.lines_walked), static_cast<std::uint64_t>(walk.line_visits),
          static_cast<std::uint64_t>(walk.circle_visits)})
        put_u64(head, field);
    head.insert(head.end(), targets.begin(), targets.end());
    return head;
}

void write_pending(JournalWriter& journal) {
    if (journal.pending.empty()) return;
    write_bytes_now(journal.files, journal.scratch, journal.pending.data(), journal.pending.size());
    journal.pending.clear();
}

// No journal after all: the file goes, and the pass goes on without one.
void give_up_journal(JournalWriter& journal) {
    if (journal.open && journal.files.open.count(journal.scratch)) discard_file(journal.files, journal.scratch);
    journal.open = false;
    journal.refused = true;
    journal.pending.clear();
}

// The drawing whose journal the bytes of a file begin with, or none when
// they begin with no whole head.
std::optional<FileIdentity> head_drawing(const unsigned char* bytes, std::size_t n) {
    if (n < head_length || !std::equal(journal_magic, journal_magic + magic_length, bytes)) return std::nullopt;
    if (get_u64(bytes + head_body) != checksum(0, bytes, head_body)) return std::nullopt;
    return FileIdentity{get_u64(bytes + 8), get_u64(bytes + 16), get_u64(bytes + 24)};
}

bool is_journal_name(const std::string& name) {
    constexpr std::string_view suffix = ".jwcolor-journal";
    return name.size() > suffix.size() + 1 && name[0] == '.' && name.ends_with(suffix);
}

// What the last look at a directory found: the names of the journals in it,
// the drawings whose journal a stopped run left in its file and that could
// not be given it, whether another run's file could not be read (it may
// hold the journal of any drawing there) and whether other runs' files
// there may hold journals. It stands for as long as no name is made in the
// directory and no other run's file is there, so that a run converting many
// drawings in one directory looks at it once.
struct DirectoryLook {
    DirectoryWatch watch;
    std::string directory;   // the directory the look stands for, or empty
    std::vector<std::string> journals;
    std::vector<std::string> unnamed;
    bool unreadable = false;
    bool other_runs = false;
    int looks = 0;           // looks taken by the process
};

// The drawing's journal in another run's file: a run writes one there only
// while it holds the drawing's lock, and ends it or gives it the drawing's
// name before it lets the lock go, so a journal there whose drawing no one
// holds is one a kill stopped. Given its drawing's name then, when that is
// free (a journal under it already stays the one); `held` is a drawing whose
// lock the caller holds. A file that holds no journal goes once its run is
// gone. True when the file stays: its run is alive and may write a journal
// into it, or it holds one whose drawing its run holds or that is not in the
// directory.
bool adopt_run_journal(const std::string& directory, const std::string& name, const FileIdentity* held,
                       DirectoryLook& look) {
    const std::string path = host_path_in(directory, name);
    std::optional<FileIdentity> drawing;
    {
        FileTable files;
        try {
            open_host_byte_reading(files, path, 1);
            Text head(static_cast<std::size_t>(std::min<std::int64_t>(file_length(files, 1), head_length)), '\0');
            if (!head.empty()) get_byte(files, 1, 1, head);
            drawing = head_drawing(reinterpret_cast<const unsigned char*>(head.data()), head.size());
            close_all_files(files);
        } catch (const RunError& error) {
            try {
                close_all_files(files);
            } catch (const RunError&) {
            }
            // Gone meanwhile: nothing to adopt. Unreadable: it may hold one.
            if (error.error_number == 53) return false;
            look.unreadable = true;
            return true;
        }
    }
    if (!drawing) {
        if (!run_file_orphaned(name)) return true;   // its run may write a journal into it yet
        remove_host_file(path);
        return false;
    }
    for (const std::string& drawing_name : names_with_inode(directory, drawing->inode)) {
        if (is_journal_name(drawing_name) || is_run_file_name(drawing_name)) continue;
        const std::string drawing_path = host_path_in(directory, drawing_name);
        FileTable files;
        try {
            open_host_file(files, drawing_path, 1, FileMode::byte_access, false);
            const FileIdentity now = file_identity(files, 1);
            if (now.device != drawing->device || now.inode != drawing->inode) {
                close_all_files(files);
                continue;
            }
            const bool ours = held && held->device == now.device && held->inode == now.inode;
            if (!ours) lock_file(files, 1);   // 70 while its run converts it
            const std::string journal = journal_path(drawing_path);
            const bool named = name_host_file(path, journal);
            if (named) {
                remove_host_file(path);
                look.journals.push_back(host_file_name(journal));
            }
            close_all_files(files);
            if (named || host_file_exists(journal)) return false;
            // The directory takes no name: the drawing's journal stays here.
            look.unnamed.push_back(drawing_name);
            return true;
        } catch (const RunError&) {
            try {
                close_all_files(files);
            } catch (const RunError&) {
            }
        }
    }
    return true;
}

DirectoryLook& directory_look() {
    static DirectoryLook look;
    return look;
}

// With `in_run`, the caller converts drawings one after another: the
// directory is watched from this look on.
const DirectoryLook& look_at_directory(const std::string& directory, const FileIdentity* held, bool in_run) {
    DirectoryLook& look = directory_look();
    if (look.directory == directory && !look.other_runs && !names_made_since(look.watch)) return look;
    look.directory.clear();
    look.journals.clear();
    look.unnamed.clear();
    look.unreadable = false;
    look.other_runs = false;
    // Watched before the listing: a name made while it is read is seen by
    // the next look.
    const bool watched = (in_run || ++look.looks > looks_before_a_watch) && watch_directory(look.watch, directory);
    // Only the names of journals and of runs' files are held, whatever the
    // directory's size.
    const auto journal_or_run = [](const std::string& name) { return is_journal_name(name) || is_run_file_name(name); };
    for (const std::string& name : list_directory(directory, journal_or_run)) {
        if (is_journal_name(name)) {
            look.journals.push_back(name);
        } else if (!is_own_run_file(host_path_in(directory, name))) {
            if (adopt_run_journal(directory, name, held, look)) look.other_runs = true;
        }
    }
    if (watched) look.directory = directory;
    return look;
}

// The drawing has a journal, as the look at its directory finds it.
bool journal_found(const std::string& drawing_path, const FileIdentity* held, bool in_run) {
    const DirectoryLook& look = look_at_directory(host_directory_of(drawing_path), held, in_run);
    if (look.unreadable) return true;
    const std::string name = host_file_name(drawing_path);
    if (std::find(look.unnamed.begin(), look.unnamed.end(), name) != look.unnamed.end()) return true;
    if (look.journals.empty()) return false;
    const std::string journal = journal_path(drawing_path);
    if (std::find(look.journals.begin(), look.journals.end(), host_file_name(journal)) == look.journals.end()) return false;
    return host_file_exists(journal);
}

// Opens the run's own file in the directory of the drawing as the journal's,
// making one where the directory is watched (the look that stands for it
// then finds a journal another run leaves there); false where there is none.
bool open_run_file(JournalWriter& journal, const std::string& drawing_path) {
    SpareFile& spare = *journal.files.spare;
    const std::string directory = host_directory_of(drawing_path);
    if (spare.handle < 0 || host_directory_of(spare.path) != directory) {
        if (directory_look().directory != directory || !make_run_file(spare, directory)) {
            let_go(spare);
            return false;
        }
    }
    return open_spare_host_file(journal.files, spare, spare.path, journal.scratch);
}

// The chunk of visits [from, from + n), whose originals are read.
void add_chunk(JournalWriter& journal, std::int64_t from, std::int64_t n, bool packed) {
    if (!journal.open) {
        const std::string& drawing_path = host_path_of(journal.files, journal.drawing);
        // Before the first change: a journal an earlier pass left, under the
        // drawing's name or in another run's file.
        refuse_earlier_journal(journal);
        // A journal written a chunk at a time lies in memory only, where a
        // kill is the one stop to guard against: the run's own file holds
        // it, and the drawing's name is not taken.
        if (journal.chunk_at_a_time && journal.files.spare) journal.in_run_file = open_run_file(journal, drawing_path);
        if (!journal.in_run_file && !open_new_host_file(journal.files, journal_path(drawing_path), journal.scratch)) {
            journal.refused = true;
            return;
        }
        journal.open = true;
        // The length the walk was made for.
        journal.pending =
            journal_head(identity_at_opening(journal.files, journal.drawing), journal.walk, journal.targets);
        journal.head_sum = checksum(0, journal.pending.data(), journal.pending.size());
        put_u64(journal.pending, journal.head_sum);
    }
    const std::size_t at = journal.pending.size();
    journal.pending.reserve(at + chunk_head + payload_length(static_cast<std::uint64_t>(n), packed) + checksum_length);
    put_u64(journal.pending, static_cast<std::uint64_t>(from));
    put_u64(journal.pending, static_cast<std::uint64_t>(n) | (packed ? packed_flag : 0));
    const unsigned char* originals = journal.originals.data();
    if (packed) {
        // Colour codes are small: half the bytes to write.
        const std::size_t start = journal.pending.size();
        journal.pending.resize(start + payload_length(static_cast<std::uint64_t>(n), true));
        unsigned char* out = journal.pending.data() + start;
        std::int64_t i = 0;
        for (; i + 1 < n; i += 2) *out++ = static_cast<unsigned char>(originals[i] | (originals[i + 1] << 4));
        if (i < n) *out = originals[i];
    } else {
        journal.pending.insert(journal.pending.end(), originals, originals + n);
    }
    put_u64(journal.pending, checksum(journal.head_sum, journal.pending.data() + at, journal.pending.size() - at));
    if (journal.chunk_at_a_time) {
        const bool first = journal.first_write == 0;
        write_pending(journal);
        if (first) journal.first_write = journal.files.open.at(journal.scratch).position;
        if (!journal.named && !journal.in_run_file) {
            journal.named = name_new_host_file(journal.files, journal.scratch, false);
            if (!journal.named) give_up_journal(journal);
        }
    } else if (journal.pending.size() >= large_write) {
        write_pending(journal);
    }
}

// What a journal holds: its head, and the whole chunks from its start on.
struct Chunk {
    std::int64_t first;
    std::int64_t count;
    std::size_t at;   // where its originals lie in `originals`
};

struct Journal {
    FileIdentity drawing;
    ConversionWalk walk;
    std::array<unsigned char, 6> targets{};
    std::vector<unsigned char> originals;   // of the whole chunks, one byte each
    std::vector<Chunk> chunks;
};

// Reads the journal back; 75 when its head is not whole. The chunks are read
// as far as they are whole and follow one another: a chunk that a stop cut
// short, or that a power cut left unwritten, ends them.
Journal read_journal(FileTable& files, int number) {
    Journal journal;
    const std::int64_t length = file_length(files, number);
    Text read(static_cast<std::size_t>(length), '\0');
    if (length > 0) get_byte(files, number, 1, read);
    const auto* bytes = reinterpret_cast<const unsigned char*>(read.data());
    const std::size_t size_read = read.size();
    if (size_read < head_length || !std::equal(journal_magic, journal_magic + magic_length, bytes)) raise_error(75);
    const std::uint64_t head_sum = checksum(0, bytes, head_body);
    if (get_u64(bytes + head_body) != head_sum) raise_error(75);
    journal.drawing = {get_u64(bytes + 8), get_u64(bytes + 16), get_u64(bytes + 24)};
    journal.walk.first_position = static_cast<std::int64_t>(get_u64(bytes + 32));
    journal.walk.lines_walked = static_cast<std::int64_t>(get_u64(bytes + 40));
    journal.walk.line_visits = static_cast<std::int64_t>(get_u64(bytes + 48));
    journal.walk.circle_visits = static_cast<std::int64_t>(get_u64(bytes + 56));
    for (std::size_t k = 0; k < 6; ++k) journal.targets[k] = bytes[64 + k];
    const ConversionWalk& walk = journal.walk;
    if (walk.line_visits < 0 || walk.circle_visits < 0 || walk.lines_walked < walk.line_visits ||
        walk.size() < walk.line_visits)
        raise_error(75);
    const auto visits = static_cast<std::uint64_t>(walk.size());
    std::uint64_t next = 0;   // chunks follow one another, gaps allowed
    for (std::size_t at = head_length; size_read - at >= chunk_head + checksum_length;) {
        const std::uint64_t first = get_u64(bytes + at);
        const std::uint64_t field = get_u64(bytes + at + 8);
        const bool packed = (field & packed_flag) != 0;
        const std::uint64_t count = field & ~packed_flag;
        if (count == 0 || first < next || first > visits || count > visits - first ||
            payload_length(count, packed) > size_read - at - chunk_head - checksum_length)
            break;
        const std::size_t end = at + chunk_head + payload_length(count, packed);
        if (checksum(head_sum, bytes + at, end - at) != get_u64(bytes + end)) break;
        journal.chunks.push_back({static_cast<std::int64_t>(first), static_cast<std::int64_t>(count),
                                  journal.originals.size()});
        const unsigned char* payload = bytes + at + chunk_head;
        for (std::uint64_t i = 0; i < count; ++i)
            journal.originals.push_back(packed ? (payload[i / 2] >> (4 * (i % 2))) & 0x0F : payload[i]);
        next = first + count;
        at = end + checksum_length;
    }
    return journal;
}

enum class Ending { resume, rollback };

// Closes what an interrupted ending left open, without raising again.
struct OpenFiles {
    FileTable files;
    ~OpenFiles() {
        while (!files.open.empty()) discard_file(files, files.open.begin()->first);
    }
};

void end_conversion(const std::string& drawing_path, Ending ending) {
    OpenFiles open_files;
    FileTable& files = open_files.files;
    open_host_file(files, drawing_path, 1, FileMode::byte_access, false);
    lock_file(files, 1);
    const std::string journal_file = journal_path(drawing_path);
    open_host_file(files, journal_file, 2, FileMode::byte_access, false);
    const Journal journal = read_journal(files, 2);
    close_file(files, 2);
    // Another file under the drawing's name is not the drawing the journal
    // was written for. A drawing cut short since (by another process, while
    // the pass ran) is the same drawing: what is left of it is finished or
    // undone, and the positions beyond its end are passed over, as the pass
    // passes them over, so that it never grows. Every journalled position
    // still inside must hold its original byte or the one the table makes of
    // it, or the file is not the drawing half converted (an inode number is
    // reused once a file is removed): then nothing is written.
    const FileIdentity now = file_identity(files, 1);
    if (now.device != journal.drawing.device || now.inode != journal.drawing.inode) raise_error(75);
    const ConversionWalk& walk = journal.walk;
    const std::int64_t inside = inside_of(walk, static_cast<std::int64_t>(now.size));
    const auto target_of = [&](unsigned char original) {
        return original >= 1 && original <= 6 ? journal.targets[original - 1] : original;
    };
    Text current;
    for (const Chunk& chunk : journal.chunks) {
        for (std::int64_t from = chunk.first; from < std::min(chunk.first + chunk.count, inside);) {
            const std::int64_t to = std::min({chunk.first + chunk.count, inside, from + check_block});
            read_visits(files, 1, walk, from, to, current);
            const unsigned char* originals = &journal.originals[chunk.at + static_cast<std::size_t>(from - chunk.first)];
            for (std::int64_t i = 0; i < to - from; ++i) {
                const auto byte = static_cast<unsigned char>(current[static_cast<std::size_t>(i)]);
                if (byte != originals[i] && byte != target_of(originals[i])) raise_error(75);
            }
            from = to;
        }
    }
    // The journalled positions get their original or its target; the others
    // the pass has not changed, so they hold their original: resume converts
    // them as the pass would, rollback leaves them.
    Text wanted(1, '\0');
    const auto settle = [&](std::int64_t from, std::int64_t to, const unsigned char* originals) {
        for (to = std::min(to, inside); from < to;) {
            const std::int64_t end = std::min(to, from + check_block);
            read_visits(files, 1, walk, from, end, current);
            for (std::int64_t i = 0; i < end - from; ++i) {
                const auto byte = static_cast<unsigned char>(current[static_cast<std::size_t>(i)]);
                const unsigned char original = originals ? originals[i] : byte;
                const unsigned char want = ending == Ending::resume ? target_of(original) : original;
                if (byte == want) continue;
                wanted[0] = static_cast<char>(want);
                put_byte(files, 1, walk.position(from + i), wanted);
            }
            if (originals) originals += end - from;
            from = end;
        }
    };
    std::int64_t next = 0;
    for (const Chunk& chunk : journal.chunks) {
        settle(next, chunk.first, nullptr);
        settle(chunk.first, chunk.first + chunk.count, &journal.originals[chunk.at]);
        next = chunk.first + chunk.count;
    }
    settle(next, walk.size(), nullptr);
    sync_file(files, 1);
    close_all_files(files);
    // Not waited for on the disk: a journal that a power cut brings back
    // finds every position at its end already, and ending it again writes
    // nothing.
    remove_host_file(journal_file);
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

std::string journal_path(const std::string& drawing_path) {
    const auto slash = drawing_path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : drawing_path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? drawing_path : drawing_path.substr(slash + 1);
    return directory + "." + name + ".jwcolor-journal";
}

bool has_journal(const std::string& drawing_path) { return journal_found(drawing_path, nullptr, false); }

bool conversion_interrupted(const std::string& drawing_path) {
    return has_journal(drawing_path) && !locked_elsewhere(drawing_path);
}

JournalWriter::JournalWriter(FileTable& f, int d, int s, const ConversionWalk& w, const ConversionTable& table,
                             bool at_a_time)
    : files(f), drawing(d), scratch(s), walk(w), chunk_at_a_time(at_a_time) {
    // Only the codes 1 to 6 have a target.
    for (std::size_t k = 0; k < targets.size(); ++k) {
        targets[k] = converted_byte(table, static_cast<unsigned char>(k + 1));
        changing[k + 1] = targets[k] != k + 1;
    }
    // A drawing the host will not let the pass write keeps no journal: its
    // first put stops the pass with the refusal.
    refused = !is_writable(files, drawing);
}

JournalWriter::~JournalWriter() { close_journal(*this); }

void close_journal(JournalWriter& journal) {
    if (journal.open && journal.in_run_file && journal.files.open.count(journal.scratch)) {
        // A pass that did not finish: its journal takes the drawing's name
        // before the drawing's lock goes. Where it cannot, it stays in the
        // run's file, which the run lets go of and a later look adopts.
        try {
            const std::string name = journal_path(host_path_of(journal.files, journal.drawing));
            SpareFile& spare = *journal.files.spare;
            keep_spare(journal.files, journal.scratch, spare);
            hand_over_spare(spare, name);
        } catch (const RunError&) {
        }
    } else if (journal.open && journal.files.open.count(journal.scratch)) {
        discard_file(journal.files, journal.scratch);
    }
    journal.open = false;
}

void end_run_journal(JournalWriter& journal) {
    if (!journal.open || !journal.in_run_file) return;
    // Its head spoilt, or the whole file emptied where it holds more than
    // the first write: bytes of an earlier journal of the same drawing
    // behind it would read as chunks of this one.
    const OpenFile& file = journal.files.open.at(journal.scratch);
    const bool alone = file.position == journal.first_write && file.former_length <= file.position;
    const unsigned char spoilt[magic_length] = {};
    write_bytes_over(journal.files, journal.scratch, 0, spoilt, alone ? magic_length : 0, alone ? file.position : 0);
    keep_spare(journal.files, journal.scratch, *journal.files.spare);
    journal.open = false;
}

namespace {

// Reads the originals of at most `wanted` visits of one kind from visit
// `from` on into journal.originals at `at`, counting them into the census of
// their kind; returns how many it read. `changes` becomes true where the
// table changes one of them, `small` false where one of them is 16 or more.
std::int64_t read_kind(JournalWriter& journal, ByteRewrite& rewrite, std::int64_t from, std::int64_t wanted,
                       std::size_t at, bool& changes, bool& small) {
    const bool lines = from < journal.walk.line_visits;
    const std::int64_t step = lines ? line_record_size : circle_record_size;
    if (journal.originals.size() < at + static_cast<std::size_t>(wanted))
        journal.originals.resize(at + static_cast<std::size_t>(wanted));
    ByteTally tally{};
    const std::int64_t n =
        read_ahead(rewrite, journal.walk.position(from), step, wanted, journal.originals.data() + at, tally);
    auto& census = lines ? journal.found.census.lines : journal.found.census.circles;
    std::int64_t codes = 0;
    for (std::size_t c = 1; c <= 6; ++c) {
        census[c] += tally[c];
        codes += tally[c];
        changes = changes || (tally[c] > 0 && journal.changing[c]);
    }
    census[0] += n - codes;
    unsigned char any = 0;
    const unsigned char* read = journal.originals.data() + at;
    for (std::int64_t i = 0; i < n; ++i) any |= read[i];
    small = small && any < 16;
    return n;
}

// The window of the rewrite in use holds the byte at the 1-based position.
bool in_use(const ByteRewrite& rewrite, std::int64_t position) {
    return rewrite.length > 0 && static_cast<std::uint64_t>(position - 1) - rewrite.first < rewrite.length;
}

}  // namespace

void journal_visits(JournalWriter& journal, ByteRewrite& rewrite, std::int64_t from) {
    const ConversionWalk& walk = journal.walk;
    const bool lines = from < walk.line_visits;
    const std::int64_t step = lines ? line_record_size : circle_record_size;
    const std::int64_t most = static_cast<std::int64_t>(window_size) / step + 1;   // visits one window holds
    const std::int64_t wanted = std::min((lines ? walk.line_visits : walk.size()) - from, most);
    bool changes = false;
    bool small = true;
    std::int64_t n = read_kind(journal, rewrite, from, wanted, 0, changes, small);
    // The last lines and the first circles in the same window: one chunk
    // for both, so that a small drawing is journalled with one write.
    if (lines && from + n == walk.line_visits && walk.circle_visits > 0 && rewrite.faulted_at == 0 &&
        in_use(rewrite, walk.position(walk.line_visits))) {
        const std::int64_t circles = std::min(walk.circle_visits, static_cast<std::int64_t>(window_size) / circle_record_size + 1);
        n += read_kind(journal, rewrite, walk.line_visits, circles, static_cast<std::size_t>(n), changes, small);
    }
    journal.chunk_first = from;
    journal.covered = from + n;
    if (!changes) return;
    journal.found.changes = true;
    if (!journal.refused) add_chunk(journal, from, n, small);
    if (journal.refused) refuse_earlier_journal(journal);
}

void refuse_earlier_journal(JournalWriter& journal) {
    if (journal.looked || journal.named) return;
    journal.looked = true;
    const FileIdentity drawing = identity_at_opening(journal.files, journal.drawing);
    if (journal_found(host_path_of(journal.files, journal.drawing), &drawing, journal.files.spare != nullptr))
        raise_error(70);
}

void publish_journal(JournalWriter& journal) {
    if (!journal.open || journal.named) return;
    write_pending(journal);
    journal.named = name_new_host_file(journal.files, journal.scratch, true);
    if (!journal.named) give_up_journal(journal);
}

JournalWalk write_journal(FileTable& files, int drawing, int scratch, const ConversionWalk& walk,
                          const ConversionTable& table) {
    ByteTable unchanged{};
    for (std::size_t b = 0; b < unchanged.size(); ++b) unchanged[b] = static_cast<unsigned char>(b);
    ByteRewrite rewrite(files, drawing, unchanged);
    JournalWriter journal(files, drawing, scratch, walk, table, false);
    while (journal.covered < walk.size() && rewrite.faulted_at == 0) journal_visits(journal, rewrite, journal.covered);
    publish_journal(journal);
    close_journal(journal);
    return journal.found;
}

void resume_conversion(const std::string& drawing_path) { end_conversion(drawing_path, Ending::resume); }
void rollback_conversion(const std::string& drawing_path) { end_conversion(drawing_path, Ending::rollback); }

}  // namespace jw
