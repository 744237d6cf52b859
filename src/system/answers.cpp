#include "system/answers.h"

#include "system/items.h"
#include "system/run_error.h"

// Placeholder until the answer editor lands.
namespace jw {
Text edit_answer(Console& console) {
    Text answer;
    for (;;) {
        int key = console.host->read_key(console);
        if (key == keys::ret) return answer;
        if (key == keys::break_key) throw BreakRequest{};
        answer += static_cast<char>(key);
    }
}
Text ask_text(Console& console, const Text&) { return convert_answer(edit_answer(console), {ItemKind::text}).values.at(0).text; }
Number ask_number(Console& console, const Text&) { return convert_answer(edit_answer(console), {ItemKind::number}).values.at(0).number; }
}  // namespace jw
