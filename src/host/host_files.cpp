/*
 * Builds a drive table holding C alone, looks up current directories in such tables, and passes
 * full names through unchanged as host paths.
 */
#include "host/host_files.h"

// Placeholder until the host file mapping lands.
namespace jw {
Drives drives_from_environment(const std::string& start_directory, const std::function<const char*(const char*)>&) {
    Drives d;
    d.directory['C'] = start_directory;
    d.current_directory['C'] = "\\";
    return d;
}
std::optional<Text> current_directory_of(const Drives& drives, char drive) {
    auto it = drives.current_directory.find(drive);
    // With the table built above, 'A' ends here: nullopt, not an empty text.
    if (it == drives.current_directory.end()) return std::nullopt;
    return it->second;
}
HostPath find_host_path(const Drives&, const Text& full_name) { return {full_name, true}; }
}  // namespace jw
