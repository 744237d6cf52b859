#include "system/files.h"

#include "system/run_error.h"

// Placeholder until the file layer lands.
namespace jw {
Text complete_name(const Drives&, const Text& name) { return name; }
bool is_device_name(const Text&) { return false; }
void open_file(FileTable&, const Text&, int, FileMode) { raise_error(53); }
void close_all_files(FileTable& files) { files.open.clear(); files.selected = 0; }
void begin_reading(FileTable&, int) { raise_error(52); }
void end_reading(FileTable& files) { files.selected = 0; }
int read_char(FileTable&) { return ByteSource::end_of_data; }
void unread_char(FileTable&) {}
bool selected_is_disk_file(const FileTable&) { return true; }
void write_number_line(FileTable&, int, Number) { raise_error(52); }
void get_byte(FileTable&, std::int64_t, Text&) { raise_error(52); }
void put_byte(FileTable&, std::int64_t, const Text&) { raise_error(52); }
std::int64_t file_length(FileTable&, int) { raise_error(52); }
}  // namespace jw
