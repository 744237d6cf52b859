/*
 * Runs the program inside the test process against a throwaway directory. The given files are
 * written there, the directory becomes the drive, and a keyboard with a fixed script is handed to
 * a Run. When run_to_end returns, the status, the screen and the key count are copied out while
 * the Run still owns its host. The directory is read back and deleted only after the Run has been
 * destroyed.
 */
#include "support/headless.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "app/main_screen.h"
#include "platform/host_files.h"
#include "support/scripted_host.h"

namespace jw::test {

namespace {

// The scripted keyboard, able to report a signal that was held back.
// What the run writes as plain output is kept for the test.
struct HeadlessHost final : ScriptedHost {
    int signal_number = 0;
    // Points at the caller's string, which must outlive the host; run_headless passes its result's
    // own field.
    std::string* output;
    HeadlessHost(const std::string& keys, int signal, std::string& out)
        : ScriptedHost(keys), signal_number(signal), output(&out) {}
    void write_plain(const Text& text) override { *output += text; }
    int pending_signal() const override { return signal_number; }
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

DriveFiles read_directory(const std::string& directory) {
    DriveFiles files;
    if (DIR* dir = opendir(directory.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            files[name] = read_file(directory + "/" + name);
        }
        closedir(dir);
    }
    return files;
}

void remove_directory(const std::string& directory) {
    // The names are collected before the first deletion, so the directory does not change while it
    // is being listed. Subdirectories are not descended into, and rmdir succeeds only once the
    // directory is empty.
    for (const auto& [name, content] : read_directory(directory)) {
        (void)content;
        std::remove((directory + "/" + name).c_str());
    }
    rmdir(directory.c_str());
}

}  // namespace

HeadlessRun run_headless(const std::string& keys, const DriveFiles& files, int pending_signal) {
    std::string pattern = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                          "/jwcolor-headless-XXXXXX";
    // mkdtemp replaces the X's in place, so the path is usable only after this call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const std::string directory = pattern;
    for (const auto& [name, content] : files) {
        std::ofstream out(directory + "/" + name, std::ios::binary);
        out << content;
    }

    HeadlessRun result;
    {
        Run run;
        // The lookup answers null for every name, so the tester's own environment cannot change
        // the drives.
        run.files.drives = drives_from_environment(directory, [](const char*) -> const char* { return nullptr; });
        auto host = std::make_unique<HeadlessHost>(keys, pending_signal, result.output);
        // Taken before the move: the host stays at the same heap address, so the reference holds
        // while the Run owns it.
        HeadlessHost& keyboard = *host;
        run.host = std::move(host);
        result.status = run_to_end(run);
        result.console = run.console;
        // The copied console would otherwise keep a pointer to a host that ends with this block.
        result.console.host = nullptr;
        result.reads_past_end = keyboard.reads_past_end;
    }
    result.files = read_directory(directory);
    remove_directory(directory);
    return result;
}

std::string screen_text(const Console& console, int row, int column, int count) {
    std::string text;
    // Cells past the last column are left out, so the text can be shorter than count.
    for (int c = column; c < column + count && c <= screen_columns; ++c) text += static_cast<char>(console.cell(row, c).byte);
    return text;
}

std::string screen_row(const Console& console, int row, int column) {
    std::string text = screen_text(console, row, column, screen_columns - column + 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace jw::test
