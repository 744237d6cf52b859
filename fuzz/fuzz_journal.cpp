// Resume and rollback from journals the pass itself writes (whole, or a
// chunk at a time and stopped after a few chunks), for drawings and
// tables the input chooses, after the input has converted a prefix of the
// positions as a stopped pass leaves them, or has damaged the journal or the
// drawing. Untouched, resume gives the bytes of one whole pass and rollback
// the original. Damaged, either ends with 75 and the drawing as it was, or
// changes nothing but colour positions; never a crash, never another length.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "drawing/conversion_journal.h"
#include "fuzz_check.h"
#include "settings/conversion_table.h"
#include "system/byte_rewrite.h"
#include "system/files.h"
#include "system/run_error.h"

namespace {

std::string directory;

// The error of the ending, 0 when it ended the conversion, -1 when the
// journal never began.
int error_of(bool (*end)(const std::string&), const std::string& path) {
    try {
        return end(path) ? 0 : -1;
    } catch (const jw::RunError& e) {
        return e.error_number;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory = fuzz::file_scratch_directory("journal");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t flags = in.byte();
    const bool resume = flags & 1;
    const bool damage_journal = flags & 2;
    const bool damage_drawing = flags & 4;
    const long lines = in.byte() * 4 + in.byte() % 4;
    const long circles = in.byte() * 2;
    jw::ConversionTable table = jw::identity_table();
    for (auto& target : table.target) target = jw::Text(1, static_cast<char>(in.byte() % 6 + 1));

    // The drawing: a header, then records whose colour codes come from the
    // input and whose other bytes never hold a code.
    std::string drawing = "jw_cad";
    drawing.resize(135, 'x');
    drawing += std::to_string(lines) + "," + std::to_string(circles) + "\r\n";
    drawing.resize(jw::header_size, '\x7F');
    for (long k = 0; k < lines + circles; ++k) {
        const std::size_t size_of = k < lines ? jw::line_record_size : jw::circle_record_size;
        std::string record(size_of, static_cast<char>(0x40 + k % 32));
        record[(k < lines ? jw::line_colour_offset : jw::circle_colour_offset) - 1] = static_cast<char>(in.byte() % 12);
        drawing += record;
    }
    // Sometimes cut short, through the records.
    if (flags & 8) drawing.resize(drawing.size() - std::min<std::size_t>(drawing.size(), in.byte() * 13u));
    const std::string path = directory + "/PLAN.JWC";
    const std::string journal = jw::journal_path(path);
    ::unlink(journal.c_str());
    fuzz::write_all(path, drawing);

    jw::DrawingHeader header;
    header.line_count = static_cast<jw::Number>(lines);
    header.circle_count = static_cast<jw::Number>(circles);
    jw::FileTable files;
    jw::open_host_file(files, path, 1, jw::FileMode::byte_access, false);
    const jw::ConversionWalk walk = jw::walk_inside(header, jw::file_length(files, 1));
    // The whole journal, written before the first change.
    const std::int64_t covered = walk.size();
    {
        jw::lock_file(files, 1);
        jw::DrawingConversion conversion = jw::read_conversion(files, 1, jw::real_path_of(files, 1), walk, table);
        jw::JournalWriter writer;
        if (conversion.changes) jw::write_journal(writer, journal, {&conversion}, false);
    }
    jw::close_all_files(files);
    if (!jw::has_journal(path)) return 0;

    // A stop after the first `converted` positions, all of them journalled.
    std::string state = drawing;
    const auto converted = std::min<std::int64_t>(covered, in.u32() % 65536);
    for (std::int64_t i = 0; i < converted; ++i) {
        char& byte = state[static_cast<std::size_t>(walk.position(i) - 1)];
        byte = static_cast<char>(jw::converted_byte(table, static_cast<unsigned char>(byte)));
    }
    std::string whole = drawing;
    for (std::int64_t i = 0; i < walk.size(); ++i) {
        char& byte = whole[static_cast<std::size_t>(walk.position(i) - 1)];
        byte = static_cast<char>(jw::converted_byte(table, static_cast<unsigned char>(byte)));
    }
    if (damage_drawing)
        for (int n = in.byte() % 8; n > 0; --n) {
            const std::size_t at = in.u32() % state.size();
            state[at] = static_cast<char>(in.byte());
        }
    fuzz::write_all(path, state);
    if (damage_journal) {
        std::string bytes = fuzz::read_all(journal);
        for (int n = in.byte() % 4; n > 0; --n)
            if (!bytes.empty()) bytes[in.u32() % bytes.size()] ^= static_cast<char>(in.byte() | 1);
        bytes.resize(bytes.size() - std::min<std::size_t>(bytes.size(), in.byte() % 2 ? in.byte() : 0));
        fuzz::write_all(journal, bytes);
    }

    const int error = error_of(resume ? jw::resume_conversion : jw::rollback_conversion, path);
    const std::string after = fuzz::read_all(path);
    FUZZ_CHECK(after.size() == state.size(), "the drawing's length changed");
    if (!damage_journal && !damage_drawing) {
        FUZZ_CHECK(error == 0, "an untouched stop could not be ended: error " + std::to_string(error));
        FUZZ_CHECK(after == (resume ? whole : drawing), resume ? "resume is not one whole pass" : "rollback is not the original");
    }
    if (error == -1) {
        // A journal cut short never began: nothing is written.
        FUZZ_CHECK(damage_journal, "a whole journal read as one that never began");
        FUZZ_CHECK(after == state, "a journal that never began wrote to the drawing");
    } else if (error != 0) {
        FUZZ_CHECK(error == 75, "error " + std::to_string(error));
        FUZZ_CHECK(after == state, "a refused ending wrote to the drawing");
        FUZZ_CHECK(jw::has_journal(path), "a refused ending removed the journal");
    } else {
        FUZZ_CHECK(!jw::has_journal(path), "the journal was left");
        std::vector<bool> colour(after.size(), false);
        for (std::int64_t i = 0; i < walk.size(); ++i)
            if (static_cast<std::size_t>(walk.position(i) - 1) < colour.size())
                colour[static_cast<std::size_t>(walk.position(i) - 1)] = true;
        for (std::size_t at = 0; at < after.size(); ++at)
            FUZZ_CHECK(colour[at] || after[at] == state[at], "a byte that is no colour position changed at " + std::to_string(at));
    }
    return 0;
}
