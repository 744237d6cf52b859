// Name completion: a name as typed becomes the full name "X:\DIR\NAME.EXT"
// that MS-DOS would make of it, or error 64 / 68.
#include "system/run_error.h"
#include "platform/host_files.h"
#include "platform/sjis.h"
#include "system/files_internal.h"

namespace jw {

using file_layer::fail;

namespace {

// The completion of the part of a name behind "X:" that already begins with
// a separator, into out (which holds "X:").
struct Completion {
    Text out;
    std::size_t component_start = 0;   // index in out of the current component
    std::size_t before_dot = 0;        // bytes before the component's "."
    std::size_t after_dot = 0;         // bytes kept behind it
    bool dot = false;                  // the component has its "."
    bool leading_dot = false;          // the component began with "."
    int leading_dots = 0;              // how many "." it holds, when it began with one
    bool wildcard = false;             // "*" or "?" in the component

    void store(const char* bytes, std::size_t n) {
        if (out.size() + n > max_full_name_length) fail(err::bad_file_name);
        out.append(bytes, n);
    }

    void begin_component() {
        component_start = out.size();
        before_dot = after_dot = 0;
        dot = leading_dot = wildcard = false;
        leading_dots = 0;
    }

    // Ends the component at a separator (sep != 0) or at the end of the name.
    void end_component(char sep) {
        std::size_t length = out.size() - component_start;
        if (leading_dot) {
            // "." goes with its separator; ".." takes the component before it.
            out.resize(component_start);
            if (leading_dots == 2) {
                // out ends in the separator behind the component before.
                if (component_start <= 3) fail(err::bad_file_name);
                out.resize(start_of_last_component(component_start - 1));
            }
            begin_component();
            return;
        }
        if (sep == 0) {
            if (wildcard) fail(err::bad_file_name);
            return;
        }
        if (length == 0 && sep != 0) fail(err::bad_file_name);  // an empty component inside the name
        store(&sep, 1);
        begin_component();
    }

    // The index in out where the component that ends before `end` begins.
    std::size_t start_of_last_component(std::size_t end) const {
        std::size_t start = 2;
        for (std::size_t i = 2; i < end; ++i) {
            auto b = static_cast<unsigned char>(out[i]);
            if (is_lead_byte(b)) {
                ++i;
            } else if (b == '\\' || b == '/') {
                start = i + 1;
            }
        }
        return start;
    }

    void take_dot() {
        if (leading_dot || out.size() == component_start) {
            if (!leading_dot) leading_dot = true;
            if (++leading_dots > 2) fail(err::bad_file_name);
            return;
        }
        if (dot) fail(err::bad_file_name);
        dot = true;
        store(".", 1);
    }

    void take_character(const char* bytes, std::size_t n) {
        if (leading_dot) fail(err::bad_file_name);
        if (!dot && before_dot + n > 8) {
            // The 9th byte starts the extension behind an inserted "."; a
            // double-byte character that reaches past the 8th goes there whole
            // and counts as one byte of it.
            dot = true;
            store(".", 1);
            store(bytes, n);
            after_dot = 1;
            return;
        }
        if (!dot) {
            store(bytes, n);
            before_dot += n;
            return;
        }
        if (after_dot + n > 3) return;  // the extension keeps 3 bytes
        store(bytes, n);
        after_dot += n;
    }
};

bool starts_with_device(const Text& name, const char* device) {
    for (std::size_t i = 0; i < 4; ++i)
        if (ascii_upper(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(device[i])) return false;
    return true;
}

}  // namespace

namespace file_layer {

const char* device_of(const Text& name) {
    static const char* const devices[] = {"KYBD", "SCRN", "CONS", "COM1", "COM2", "LPT1", "LPT2", "LPT3", "PIPE"};
    if (name.size() < 5 || name[4] != ':') return nullptr;
    for (const char* device : devices)
        if (starts_with_device(name, device)) return device;
    return nullptr;
}

}  // namespace file_layer

bool is_device_name(const Text& name) { return file_layer::device_of(name) != nullptr; }

Text complete_name(const Drives& drives, const Text& name, Caller caller) {
    const file_layer::CallerScope scope(caller);
    char drive = drives.current_drive;
    Text rest = name;
    if (name.size() >= 2 && name[1] == ':' && !is_lead_byte(static_cast<unsigned char>(name[0]))) {
        drive = static_cast<char>(ascii_upper(static_cast<unsigned char>(name[0])));
        rest = name.substr(2);
    }
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
        auto current = current_directory_of(drives, drive);
        if (!current) fail(err::device_unavailable);
        Text prefix = *current;
        if (prefix.empty() || (prefix[0] != '\\' && prefix[0] != '/')) prefix = "\\" + prefix;
        if (prefix.back() != '\\' && prefix.back() != '/') prefix += "\\";
        rest = prefix + rest;
    }

    Completion c;
    c.out = Text(1, drive) + ":";
    // The leading separator, copied as typed.
    c.store(&rest[0], 1);
    c.begin_component();
    for (std::size_t i = 1; i < rest.size(); ++i) {
        auto b = static_cast<unsigned char>(rest[i]);
        if (is_lead_byte(b)) {
            std::size_t n = i + 1 < rest.size() ? 2 : 1;
            c.take_character(&rest[i], n);
            i += n - 1;
        } else if (b == '\\' || b == '/') {
            c.end_component(static_cast<char>(b));
        } else if (b == '*' || b == '?') {
            c.wildcard = true;
            c.take_character(&rest[i], 1);
        } else if (b < 0x20 || is_excluded_name_byte(b)) {
            fail(err::bad_file_name);
        } else if (b == '.') {
            c.take_dot();
        } else {
            const char upper = static_cast<char>(ascii_upper(b));
            c.take_character(&upper, 1);
        }
    }
    c.end_component(0);
    return c.out;
}

}  // namespace jw
