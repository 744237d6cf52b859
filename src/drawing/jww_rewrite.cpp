#include "drawing/jww_rewrite.h"

#include <span>
#include <vector>

#include "system/file_window.h"
#include "system/run_error.h"

namespace jw {

namespace {

// Reads the file's bytes once, through a read-only mapping where the host
// maps it (a fault, from a file cut under it, is 75), otherwise through
// byte access, and gives them to `use`.
template <typename Use>
void with_bytes(FileTable& files, int number, Use&& use) {
    const auto length = static_cast<std::size_t>(file_length(files, number));
    ReadMapping mapping;
    if (length > 0 && map_for_reading(mapping, files.open.at(number).handle, 0, length)) {
        WindowGuard guard;
        begin_guard_over(guard, mapping);
        try {
            use(std::span<const std::uint8_t>(mapping.bytes, length));
        } catch (...) {
            const bool faulted = guard.faulted != 0;
            end_guard(guard);
            unmap_reading(mapping);
            if (faulted) raise_error(err::path_access_error);
            throw;
        }
        const bool faulted = guard.faulted != 0;
        end_guard(guard);
        unmap_reading(mapping);
        if (faulted) raise_error(err::path_access_error);
        return;
    }
    Text bytes(length, '\0');
    if (length > 0) get_byte(files, number, 1, bytes);
    use(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), length));
}

// Puts each field's value, `target` or `original`: the low byte, and the
// high byte where the field is two bytes wide. Through the mapped window
// where it holds the field, with no call into the file layer per field;
// elsewhere, and where the window faults, through put_byte, which raises
// the file layer's error for that field.
void put_fields(FileTable& files, const JwwPlan& plan, bool targets) {
    OpenFile& open = files.open.at(1);
    Text one(1, '\0');
    Text two(2, '\0');
    for (const JwwField& field : plan.fields) {
        const std::uint16_t value = targets ? field.target : field.original;
        const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF), static_cast<unsigned char>(value >> 8)};
        const auto offset = static_cast<std::uint64_t>(field.position);
        if (window_holds(open.window, open.handle, offset, field.width) &&
            write_window(open.window, offset, bytes, field.width))
            continue;
        Text& put = field.width == 2 ? two : one;
        put[0] = static_cast<char>(bytes[0]);
        if (field.width == 2) put[1] = static_cast<char>(bytes[1]);
        put_byte(files, 1, field.position + 1, put);
    }
}

}  // namespace

bool open_file_is_jww(FileTable& files, int number) {
    // As long as the signature, "JwwData.".
    constexpr std::int64_t signature_length = 8;
    // The length the opening found: a second look at it costs a call for
    // every drawing, and a file cut since fails its get like any other.
    if (identity_at_opening(files, number).size < static_cast<std::uint64_t>(signature_length)) return false;
    Text start(signature_length, '\0');
    get_byte(files, number, 1, start);
    return has_jww_signature(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(start.data()), start.size()));
}

JwwReading read_open_jww(FileTable& files, int number, JwwShapes shapes) {
    JwwReading reading;
    with_bytes(files, number, [&](std::span<const std::uint8_t> bytes) { reading = read_jww(bytes, shapes); });
    return reading;
}

JwwTaken take_jww(FileTable& files, int number, const JwwColourTable& table, JwwPlanOptions options) {
    JwwTaken taken;
    taken.reading = read_open_jww(files, number, JwwShapes::skip);
    taken.census = census_jww(taken.reading);
    taken.plan = plan_jww(taken.reading, table, options);
    return taken;
}

void rewrite_jww(FileTable& files, const JwwTaken& taken) {
    const std::int64_t length = taken.reading.size;
    put_fields(files, taken.plan, true);
    // The conversion never changes the length: a different one is another
    // program's cut, and the journal stays.
    if (file_length(files, 1) != length) raise_error(err::path_access_error);
    const bool durable = on_stable_storage(files, 1);
    if (durable) sync_file(files, 1);
    try {
        with_bytes(files, 1, [&](std::span<const std::uint8_t> bytes) {
            check_jww_written(bytes, taken.reading, taken.plan);
        });
    } catch (const JwwRefusal&) {
        put_fields(files, taken.plan, false);
        if (durable) sync_file(files, 1);
        throw;
    }
}

void convert_jww_alone(FileTable& files, DrawingConversion& conversion, const JwwTaken& taken, bool& unjournalled) {
    JournalWriter journal;
    if (write_journal(journal, journal_beside(conversion.real_path), {&conversion}, on_stable_storage(files, 1)) ==
        Creation::taken)
        raise_error(err::write_protected);
    unjournalled = journal.refused;
    try {
        rewrite_jww(files, taken);
    } catch (const JwwRefusal&) {
        // Back as it was: the journal has nothing more to do.
        end_journal(journal, {&conversion});
        throw;
    }
    end_journal(journal, {&conversion});
}

}  // namespace jw
