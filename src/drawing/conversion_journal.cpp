#include "drawing/conversion_journal.h"

#include <algorithm>
#include <array>

#include "system/run_error.h"

namespace jw {

namespace {

constexpr char journal_magic[] = "JWCJRNL1";
constexpr std::size_t magic_length = 8;
constexpr std::size_t field_count = 7;   // device, inode, size, first position, lines walked, the two visit counts
constexpr std::size_t head_length = magic_length + 8 * field_count + 6;
constexpr std::size_t checksum_length = 8;
constexpr std::int64_t read_block = 64 * 1024;   // visits read and written at a time

void put_u64(Text& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t get_u64(const Text& in, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

// FNV-1a, over every byte of the journal before the checksum.
struct Checksum {
    std::uint64_t value = 14695981039346656037ull;
    void add(const Text& bytes) {
        for (char c : bytes) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
};

// Counts of the visits of `visits` records from position `first` on, `size`
// bytes apart, that lie inside the file.
std::int64_t visits_inside(std::int64_t first, std::int64_t size, std::int64_t visits, std::int64_t length) {
    if (visits <= 0 || first > length) return 0;
    return std::min(visits, (length - first) / size + 1);
}

// Reads the original bytes of visits [from, to) of the walk into out: the
// line records' and then the circle records', each evenly spaced.
void read_visits(FileTable& files, int drawing, const ConversionWalk& walk, std::int64_t from, std::int64_t to,
                 Text& out) {
    const std::int64_t lines_end = std::min(to, walk.line_visits);
    if (from < lines_end) get_spaced_bytes(files, drawing, walk.position(from), line_record_size, lines_end - from, out);
    const std::int64_t circles_from = std::max(from, walk.line_visits);
    if (circles_from < to)
        get_spaced_bytes(files, drawing, walk.position(circles_from), circle_record_size, to - circles_from, out);
}

struct Journal {
    FileIdentity drawing;
    ConversionWalk walk;
    std::array<unsigned char, 6> targets{};
    Text originals;
};

Text journal_head(const FileIdentity& identity, const ConversionWalk& walk, const ConversionTable& table) {
    Text head(journal_magic, magic_length);
    for (std::uint64_t field :
         {identity.device, identity.inode, identity.size, static_cast<std::uint64_t>(walk.first_position),
          static_cast<std::uint64_t>(walk.lines_walked), static_cast<std::uint64_t>(walk.line_visits),
          static_cast<std::uint64_t>(walk.circle_visits)})
        put_u64(head, field);
    for (int k = 1; k <= 6; ++k) head.push_back(static_cast<char>(converted_byte(table, static_cast<unsigned char>(k))));
    return head;
}

// Reads the journal back; 75 when it is not whole.
Journal read_journal(FileTable& files, int number) {
    const std::int64_t length = file_length(files, number);
    Text bytes(static_cast<std::size_t>(length), '\0');
    if (length > 0) get_byte(files, number, 1, bytes);
    if (bytes.size() < head_length + checksum_length || bytes.compare(0, magic_length, journal_magic) != 0)
        raise_error(75);
    Journal journal;
    journal.drawing = {get_u64(bytes, 8), get_u64(bytes, 16), get_u64(bytes, 24)};
    journal.walk.first_position = static_cast<std::int64_t>(get_u64(bytes, 32));
    journal.walk.lines_walked = static_cast<std::int64_t>(get_u64(bytes, 40));
    journal.walk.line_visits = static_cast<std::int64_t>(get_u64(bytes, 48));
    journal.walk.circle_visits = static_cast<std::int64_t>(get_u64(bytes, 56));
    for (std::size_t k = 0; k < 6; ++k) journal.targets[k] = static_cast<unsigned char>(bytes[64 + k]);
    const std::uint64_t visits = static_cast<std::uint64_t>(journal.walk.size());
    if (journal.walk.line_visits < 0 || journal.walk.circle_visits < 0 ||
        bytes.size() != head_length + visits + checksum_length)
        raise_error(75);
    Checksum sum;
    sum.add(bytes.substr(0, bytes.size() - checksum_length));
    if (sum.value != get_u64(bytes, bytes.size() - checksum_length)) raise_error(75);
    journal.originals = bytes.substr(head_length, visits);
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
    // passes them over, so that it never grows. Every position still inside
    // must hold its original byte or the one the table makes of it, or the
    // file is not the drawing half converted (an inode number is reused
    // once a file is removed): then nothing is written.
    const FileIdentity now = file_identity(files, 1);
    if (now.device != journal.drawing.device || now.inode != journal.drawing.inode) raise_error(75);
    const auto length = static_cast<std::int64_t>(now.size);
    const auto target_of = [&](unsigned char original) {
        return original >= 1 && original <= 6 ? journal.targets[original - 1] : original;
    };
    std::int64_t inside = 0;
    while (inside < journal.walk.size() && journal.walk.position(inside) <= length) ++inside;
    Text current;
    get_spaced_bytes(files, 1, journal.walk.first_position + line_colour_offset, line_record_size,
                     std::min(inside, journal.walk.line_visits), current);
    if (inside > journal.walk.line_visits)
        get_spaced_bytes(files, 1, journal.walk.position(journal.walk.line_visits), circle_record_size,
                         inside - journal.walk.line_visits, current);
    for (std::int64_t i = 0; i < inside; ++i) {
        const auto original = static_cast<unsigned char>(journal.originals[static_cast<std::size_t>(i)]);
        const auto byte = static_cast<unsigned char>(current[static_cast<std::size_t>(i)]);
        if (byte != original && byte != target_of(original)) raise_error(75);
    }
    Text wanted(1, '\0');
    for (std::int64_t i = 0; i < inside; ++i) {
        const auto original = static_cast<unsigned char>(journal.originals[static_cast<std::size_t>(i)]);
        const unsigned char want = ending == Ending::resume ? target_of(original) : original;
        if (static_cast<unsigned char>(current[static_cast<std::size_t>(i)]) == want) continue;
        wanted[0] = static_cast<char>(want);
        put_byte(files, 1, journal.walk.position(i), wanted);
    }
    sync_file(files, 1);
    close_all_files(files);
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

bool has_journal(const std::string& drawing_path) { return host_file_exists(journal_path(drawing_path)); }

bool conversion_interrupted(const std::string& drawing_path) {
    return has_journal(drawing_path) && !locked_elsewhere(drawing_path);
}

JournalWalk write_journal(FileTable& files, int drawing, int scratch, const ConversionWalk& walk,
                          const ConversionTable& table) {
    const std::string path = journal_path(host_path_of(files, drawing));
    const bool journal_open = open_new_host_file(files, path, scratch);
    Checksum sum;
    auto write = [&](const Text& bytes) {
        if (!journal_open) return;
        sum.add(bytes);
        write_bytes(files, scratch, bytes);
    };
    write(journal_head(file_identity(files, drawing), walk, table));
    JournalWalk found;
    bool& changes = found.changes;
    std::array<bool, 256> changing{};
    for (int b = 0; b < 256; ++b) changing[static_cast<std::size_t>(b)] = converted_byte(table, static_cast<unsigned char>(b)) != b;
    Text originals;
    for (std::int64_t i = 0; i < walk.size();) {
        const std::int64_t to = std::min(walk.size(), i + read_block);
        originals.clear();
        read_visits(files, drawing, walk, i, to, originals);
        for (std::int64_t k = i; k < to; ++k) {
            const auto byte = static_cast<unsigned char>(originals[static_cast<std::size_t>(k - i)]);
            auto& counts = k < walk.line_visits ? found.census.lines : found.census.circles;
            ++counts[byte >= 1 && byte <= 6 ? byte : 0];
        }
        if (!changes)
            for (char c : originals) changes = changes || changing[static_cast<unsigned char>(c)];
        write(originals);
        i = to;
    }
    if (!journal_open) return found;
    if (!changes) {
        discard_file(files, scratch);
        return found;
    }
    // A drawing the host will not let the pass write keeps no journal: its
    // first put stops the pass with the refusal.
    if (!is_writable(files, drawing)) {
        discard_file(files, scratch);
        return found;
    }
    Text checksum;
    put_u64(checksum, sum.value);
    write_bytes(files, scratch, checksum);
    close_file(files, scratch);   // on the disk, under its name, before the drawing changes
    return found;
}

void resume_conversion(const std::string& drawing_path) { end_conversion(drawing_path, Ending::resume); }
void rollback_conversion(const std::string& drawing_path) { end_conversion(drawing_path, Ending::rollback); }

}  // namespace jw
