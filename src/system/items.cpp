#include "system/items.h"

#include "system/run_error.h"

// Placeholder until the item rules land.
namespace jw {
AnswerConversion convert_answer(const Text& line, const std::vector<ItemKind>& kinds) {
    AnswerConversion c;
    for (auto k : kinds) c.values.push_back(k == ItemKind::text ? ItemValue{line, 0} : ItemValue{{}, narrow_to_number(text_to_number(line))});
    return c;
}
ScannedItem scan_text_item(const Text& t, std::size_t from) { return {t.substr(from), t.size()}; }
Text read_text_item(ByteSource&) { raise_error(62); }
Number read_number_item(ByteSource&) { raise_error(62); }
void restore_data(DataList& data, int) { data.line = 0; data.offset = 0; }
Text read_data_text(DataList&) { raise_error(4); }
}  // namespace jw
