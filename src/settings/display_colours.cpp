/*
 * Keeps the six display colours in a table that is loaded from COLOR.DAT through file number 1,
 * edited in a prompt loop and written back when that loop is left. A separate reader takes the
 * same six numbers from a host file with plain system calls and reports bad content in its result
 * instead of raising an error. Both the dialog and that reader accept a colour only if it rounds
 * to 0 to 31, but store the number unrounded.
 */
#include "settings/display_colours.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/host_files.h"
#include "system/host_errors.h"

#include "system/prompt_lines.h"
#include "system/answers.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {

void open_display_colour_file(FileTable& files) { open_file(files, "COLOR.DAT", 1, FileMode::reading); }

// Needs file 1 already open from open_display_colour_file. Item k fills entry k - 1 and is drawn
// at once on row k + 5, so the order of numbers in the file alone decides which colour each
// belongs to.
void load_display_colours(Console& console, FileTable& files, DisplayColourTable& table) {
    for (int k = 1; k <= 6; ++k) {
        Number& entry = table.colour[static_cast<std::size_t>(k - 1)];
        begin_reading(files, 1);
        SelectedFile source(files);
        entry = read_number_item(source);
        end_reading(files);
        locate(console, k + 5, 10);
        set_colour(console, round_to_integer(entry));
        print_number(console, static_cast<Number>(k), false);
        print_text(console, text_panel_swatch, true);
    }
    close_all_files(files);
}

// The entries go out in index order, the order in which load_display_colours reads them back.
void save_display_colours(FileTable& files, const DisplayColourTable& table) {
    open_file(files, "color.dat", 1, FileMode::writing);
    for (Number entry : table.colour) write_number_line(files, 1, entry);
    close_all_files(files);
}

namespace {

// The colour an answer names, as number reading gives it; nullopt when the
// reading fails (a typed answer never stops the program).
std::optional<Number> colour_answer(const Text& answer) {
    try {
        return narrow_to_number(text_to_number(answer));
    } catch (const RunError&) {
        return std::nullopt;
    }
}

// The screen colour a target answer gives, or nullopt when it is none (it
// does not round to a whole number in 0 to 31).
std::optional<int> display_colour_of(Number answer) {
    // A number that round_to_integer refuses with a RunError counts as no colour, just like one
    // outside the range.
    try {
        const int colour = round_to_integer(answer);
        if (colour < 0 || colour > 31) return std::nullopt;
        return colour;
    } catch (const RunError&) {
        return std::nullopt;
    }
}

void show_palette(Console& console) {
    locate(console, first_prompt_row, prompt_column);
    for (int i = 1; i <= 7; ++i) {
        set_colour(console, i);
        print_number(console, static_cast<Number>(i), false);
        print_text(console, text_palette_swatch, false);
    }
}

}  // namespace

void run_environment_dialog(Console& console, FileTable& files, DisplayColourTable& table) {
    for (;;) {
        clear_prompt_lines(console);
        locate(console, first_prompt_row, prompt_column);
        // Asked as text, not as a number, so that the leave answer can be told apart before any
        // number reading. The break key throws BreakRequest out of ask_text, which skips the save
        // below.
        const Text answer = ask_text(console, text_which_colour);
        if (is_leave_answer(answer)) {
            save_display_colours(files, table);
            return;
        }
        const std::optional<Number> c = colour_answer(answer);
        // The range is tested before rounding: 5.6 passes and becomes colour 6, while 6.4 is
        // refused although it would round to 6. What passes always rounds to 1 to 6, which keeps
        // the index below in bounds.
        if (!c || *c < 1 || *c > 6) continue;
        clear_prompt_lines(console);
        show_palette(console);
        const int i = round_to_integer(*c);
        set_colour(console, 7);
        locate(console, second_prompt_row, prompt_column);
        const Number target = ask_number(console, text_to_which_colour);
        const std::optional<int> colour = display_colour_of(target);
        // A refused target leaves the table as it was and starts again from the source question.
        if (!colour) continue;
        table.colour[static_cast<std::size_t>(i - 1)] = target;
        clear_prompt_lines(console);
        locate(console, i + 5, 14);
        set_colour(console, *colour);
        print_text(console, text_swatch, true);
    }
}

DisplayColourTable example_display_colours() {
    DisplayColourTable table;
    table.colour = {5, 2, 3, 4, 6, 7};
    return table;
}

ColourFileReading read_colour_text(const std::string& bytes) {
    ColourFileReading reading;
    int line = 1;
    reading.line = 1;
    std::size_t i = 0;
    // Without a Ctrl-Z find gives npos, the largest value, so the minimum is the size.
    const std::size_t end = std::min(bytes.find('\x1A'), bytes.size());
    while (reading.found < 6) {
        // The next item: bytes up to a comma, a blank, a tab or a line end.
        while (i < end && (bytes[i] == ',' || bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' ||
                           bytes[i] == '\n')) {
            // CR LF, a CR alone and an LF alone each end one line.
            if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= end || bytes[i + 1] != '\n'))) ++line;
            ++i;
        }
        if (i >= end) {
            // Named by the line of the last number, or the first line.
            if (reading.found == 0) reading.line = 1;
            reading.problem = ColourFileProblem::too_few;
            return reading;
        }
        reading.line = line;
        const std::size_t from = i;
        while (i < end && bytes[i] != ',' && bytes[i] != ' ' && bytes[i] != '\t' && bytes[i] != '\r' && bytes[i] != '\n')
            ++i;
        reading.item = bytes.substr(from, i - from);
        Number value = 0;
        try {
            const NumberScan scan = scan_number(reading.item, 0);
            // The scan must use up the whole item; the throw sends a number with other bytes after
            // it to the handler below.
            if (scan.next != reading.item.size()) throw RunError{};
            value = narrow_to_number(scan.value);
        } catch (const RunError&) {
            reading.problem = ColourFileProblem::not_a_number;
            return reading;
        }
        // Stays -1 when rounding raises, so the range test below reports that case too.
        int colour = -1;
        try {
            colour = round_to_integer(value);
        } catch (const RunError&) {
        }
        if (colour < 0 || colour > 31) {
            reading.problem = ColourFileProblem::not_a_screen_colour;
            return reading;
        }
        // Counted only after every check, so found is both the next free index and the number of
        // good entries.
        reading.table.colour[static_cast<std::size_t>(reading.found++)] = value;
    }
    reading.item.clear();
    return reading;
}

ColourFileReading read_colour_file(const std::string& host_path) {
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_error(host_open_error(errno, FileMode::reading));
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            // A directory opens for reading and fails its first read.
            raise_error(error == EISDIR ? host_open_error(error, FileMode::reading) : host_transfer_error(error));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        // Six colours never need more; the rest is left alone.
        if (bytes.size() > (std::size_t{1} << 20)) break;
    }
    ::close(fd);
    return read_colour_text(bytes);
}

std::optional<std::string> colour_file_here() {
    const std::string name = "COLOR.DAT";
    if (::access(name.c_str(), F_OK) == 0) return name;
    std::optional<std::string> found;
    if (DIR* dir = ::opendir(".")) {
        while (const dirent* entry = ::readdir(dir))
            if (names_match(entry->d_name, name)) {
                // Copied into a string, since the entry's storage does not outlive closedir. The
                // first match in directory order wins.
                found = entry->d_name;
                break;
            }
        ::closedir(dir);
    }
    return found;
}

}  // namespace jw
