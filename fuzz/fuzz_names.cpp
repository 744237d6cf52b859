// Name completion of arbitrary bytes, and the host path of every completed
// name. Completion fails only with 64 (a bad name) or 68 (no such drive); a
// completed name is an MS-DOS full name of at most 129 bytes; its host path
// never lies outside its drive's directory.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_check.h"
#include "platform/host_files.h"
#include "system/files.h"
#include "system/run_error.h"

namespace {

using fuzz::shown;
namespace fs = std::filesystem;

jw::Drives drives;
std::string root;

void make_tree() {
    root = fuzz::scratch_directory("names");
    fs::create_directories(root + "/c/WORK/Deep");
    fs::create_directories(root + "/d/sub");
    std::ofstream(root + "/c/PLAN.jwc") << "jw_cad";
    std::ofstream(root + "/c/WORK/color.dat") << "1\r\n";
    std::ofstream(root + "/c/\xE5\x9B\xB3\xE9\x9D\xA2.jwc") << "jw_cad";   // a Japanese name in UTF-8
    // A link that leaves the drive: following it is the user's own choice,
    // but a name's own ".." never may.
    fs::create_directory_symlink("/", root + "/c/OUT");
    drives.directory['C'] = root + "/c";
    drives.current_directory['C'] = "\\WORK\\";
    drives.directory['D'] = root + "/d";
    drives.current_directory['D'] = "\\";
    drives.current_drive = 'C';
}

void check_full_name(const std::string& name, const jw::Text& full) {
    std::string what = shown(name) + " -> " + shown(full);
    FUZZ_CHECK(full.size() >= 3 && full.size() <= 129, what);
    FUZZ_CHECK(!(full[0] >= 'a' && full[0] <= 'z') && full[1] == ':' && (full[2] == '\\' || full[2] == '/'), what);
    // Components: no "." or "..", 8.3, no lower-case letters, no forbidden bytes.
    std::size_t i = 3;
    while (i <= full.size()) {
        std::size_t end = i;
        int before = 0, after = 0, dots = 0;
        while (end < full.size() && full[end] != '\\' && full[end] != '/') {
            unsigned char c = static_cast<unsigned char>(full[end]);
            if (jw::is_lead_byte(c) && end + 1 < full.size()) {
                (dots ? after : before) += 2;
                end += 2;
                continue;
            }
            FUZZ_CHECK(c >= 0x20 && !(c >= 'a' && c <= 'z'), what);
            FUZZ_CHECK(std::string_view("\"+,:;<=>[]|").find(static_cast<char>(c)) == std::string_view::npos, what);
            if (c == '.') ++dots;
            else (dots ? after : before) += 1;
            ++end;
        }
        std::string_view component(full.data() + i, end - i);
        FUZZ_CHECK(component != "." && component != "..", what);
        FUZZ_CHECK(dots <= 1 && before <= 8 && after <= 4, what);   // a double-byte character after the dot counts as one byte
        if (end >= full.size()) break;
        i = end + 1;
    }
}

void check_host_path(const std::string& name, const jw::Text& full) {
    auto found = jw::find_host_path(drives, full);
    if (!found) return;   // no such drive: the file layer reports 68
    const jw::HostPath& host = *found;
    if (host.path.empty()) return;   // a new name with no UTF-8 form: nothing on the host
    const std::string& base = drives.directory.at(full[0]);
    std::string what = shown(name) + " -> " + shown(full) + " -> " + host.path;
    FUZZ_CHECK(host.path == base || host.path.starts_with(base + "/"), what);
    fs::path rest = fs::path(host.path.substr(base.size()));
    for (const auto& part : rest) FUZZ_CHECK(part != ".." && part != ".", what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_tree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    jw::Text full;
    try {
        full = jw::complete_name(drives, name);
    } catch (const jw::RunError& e) {
        FUZZ_CHECK(fuzz::one_of(e.error_number, {64, 68}), shown(name) + " raised " + std::to_string(e.error_number));
        return 0;
    }
    check_full_name(name, full);
    check_host_path(name, full);
    // A completed name completes to itself. Names with double-byte
    // characters are left out: one behind an inserted "." counts as one byte
    // of the extension, and as two once the "." stands in the name.
    for (unsigned char c : full)
        if (jw::is_lead_byte(c)) return 0;
    jw::Text again;
    try {
        again = jw::complete_name(drives, full);
    } catch (const jw::RunError& e) {
        fuzz::fail(__FILE__, __LINE__, "a completed name does not complete again", shown(full));
    }
    FUZZ_CHECK(again == full, shown(full) + " -> " + shown(again));
    return 0;
}
