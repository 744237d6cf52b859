// Items: how a typed answer, the bytes of a file and the built-in data list
// are cut into text items and number items. The three share the text-item
// rules (scan_text_item); numbers are read by text_to_number and narrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "system/numbers.h"

namespace jw {

// What file items are gathered from: the file layer supplies it for the file
// that begin_reading selected.
struct ByteSource {
    static constexpr int end_of_data = -1;
    virtual ~ByteSource() = default;
    virtual int read_char() = 0;      // next byte 0..255, or end_of_data
    virtual void unread_char() = 0;   // gives the byte just taken back, once
    virtual bool is_disk_file() const = 0;
};

enum class ItemKind { text, number };

struct ItemValue {
    Text text;          // for a text item
    Number number = 0;  // for a number item
};

// The result of converting a typed answer: the values, or a request to ask
// again, which may carry the error number that made the conversion fail.
struct AnswerConversion {
    bool ask_again = false;
    int error_number = 0;  // 0 when no error was raised
    std::vector<ItemValue> values;
};

AnswerConversion convert_answer(const Text& line, const std::vector<ItemKind>& kinds);

// One text item of t from byte `from` by the text-item rules; `next` is the
// index of the character that follows the item (a "," or the end).
struct ScannedItem {
    Text item;
    std::size_t next = 0;
};
ScannedItem scan_text_item(const Text& t, std::size_t from);

// File items. Errors: 62 when no data is left before an item, 5 beyond 32767
// bytes, and those of number reading for a number item.
Text read_text_item(ByteSource& source);
Number read_number_item(ByteSource& source);

// The data list: one stored line, number 4066, with the six code texts.
struct DataList {
    int line = -1;           // index of the stored line read from; -1 unset
    std::size_t offset = 0;  // read position inside its text
};
void restore_data(DataList& data, int line_number);
Text read_data_text(DataList& data);   // 4 when exhausted, 2 on a bad separator

// The stored data lines in order; the end mark follows the last one. The two
// operations above read the program's own lines; these take any lines.
struct DataLine {
    std::uint16_t number = 0;
    Text text;
};
const std::vector<DataLine>& program_data_lines();
void restore_data(DataList& data, const std::vector<DataLine>& lines, int line_number);
Text read_data_text(DataList& data, const std::vector<DataLine>& lines);

}  // namespace jw
