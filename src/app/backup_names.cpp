#include "app/backup_names.h"

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/host_files.h"

namespace jw {

namespace {

struct ControlWord {
    const char* word;
    BackupControl control;
};

constexpr ControlWord control_words[] = {
    {"none", BackupControl::none},         {"off", BackupControl::none},
    {"numbered", BackupControl::numbered}, {"t", BackupControl::numbered},
    {"existing", BackupControl::existing}, {"nil", BackupControl::existing},
    {"simple", BackupControl::simple},     {"never", BackupControl::simple},
};

// The numbered backups of one directory, "NAME.~N~": for each NAME its
// highest N. One listing serves every drawing of the directory, so that a
// run over a large folder lists it once, not once a drawing.
struct NumberedBackups {
    std::string directory;
    bool listed = false;
    std::unordered_map<std::string, std::uint64_t> highest;
};
NumberedBackups numbered;

void list_numbered_backups(const std::string& directory) {
    numbered.directory = directory;
    numbered.listed = true;
    numbered.highest.clear();
    DIR* dir = ::opendir(directory.c_str());
    // A directory that cannot be read has none we know of: the backup's
    // own creation then says why it cannot be made.
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const std::size_t mark = name.rfind(".~");
        if (mark == std::string_view::npos || mark == 0 || !name.ends_with("~") || name.size() < mark + 4) continue;
        const std::string_view digits = name.substr(mark + 2, name.size() - mark - 3);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.front() == '0' ||
            digits.size() > 18)
            continue;
        std::uint64_t n = 0;
        for (const char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        std::uint64_t& highest = numbered.highest[std::string(name.substr(0, mark))];
        if (n > highest) highest = n;
    }
    ::closedir(dir);
}

}  // namespace

std::optional<BackupControl> backup_control_named(std::string_view word) {
    std::optional<BackupControl> found;
    for (const auto& [name, control] : control_words) {
        if (word == name) return control;
        // A beginning stands for its word when every word it begins means
        // the same control ("nu" for numbered; "n" means four).
        if (!word.empty() && std::string_view(name).starts_with(word)) {
            if (found && *found != control) return std::nullopt;
            found = control;
        }
    }
    return found;
}

std::string backup_control_words() {
    std::string words;
    for (const auto& [name, control] : control_words) words += std::string(words.empty() ? "" : ", ") + "'" + name + "'";
    return words;
}

std::string backup_name(const std::string& path, const BackupRule& rule, bool look_again) {
    if (rule.control == BackupControl::simple) return path + rule.suffix;
    const std::string directory = host_directory_of(path);
    if (look_again || !numbered.listed || numbered.directory != directory) list_numbered_backups(directory);
    const std::size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto found = numbered.highest.find(base);
    const std::uint64_t highest = found == numbered.highest.end() ? 0 : found->second;
    if (rule.control == BackupControl::existing && highest == 0) return path + rule.suffix;
    return path + ".~" + std::to_string(highest + 1) + "~";
}

void forget_backup_listing() { numbered = NumberedBackups{}; }

void backup_made(const std::string& backup) {
    if (!numbered.listed || host_directory_of(backup) != numbered.directory) return;
    const std::size_t slash = backup.find_last_of('/');
    const std::string name = slash == std::string::npos ? backup : backup.substr(slash + 1);
    const std::size_t mark = name.rfind(".~");
    if (mark == std::string::npos || !name.ends_with("~")) return;
    const std::string digits = name.substr(mark + 2, name.size() - mark - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return;
    std::uint64_t& highest = numbered.highest[name.substr(0, mark)];
    highest = std::max<std::uint64_t>(highest, std::stoull(digits));
}

}  // namespace jw
