#include "app/backup_names.h"

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <vector>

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

// The highest N of the names "BASE.~N~" in the directory, 0 when there is
// none (or the directory cannot be read: the backup's own creation then
// says why).
std::uint64_t highest_number(const std::string& directory, const std::string& base) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return 0;
    const std::string start = base + ".~";
    std::uint64_t highest = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(start) || !name.ends_with("~") || name.size() < start.size() + 2) continue;
        const std::string_view digits = name.substr(start.size(), name.size() - start.size() - 1);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos || digits.front() == '0' ||
            digits.size() > 18)
            continue;
        std::uint64_t n = 0;
        for (const char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > highest) highest = n;
    }
    ::closedir(dir);
    return highest;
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

std::string backup_name(const std::string& path, const BackupRule& rule) {
    if (rule.control == BackupControl::simple) return path + rule.suffix;
    const std::string directory = host_directory_of(path);
    const std::size_t slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::uint64_t highest = highest_number(directory, base);
    if (rule.control == BackupControl::existing && highest == 0) return path + rule.suffix;
    return path + ".~" + std::to_string(highest + 1) + "~";
}

}  // namespace jw
