// The conversion table: for each JW_CAD colour code 1 to 6, the one-byte code
// the rewrite pass writes in its place. Identity at start; changed by the
// conversion dialog.
#pragma once

#include <array>

#include "system/console.h"
#include "system/items.h"
#include "system/numbers.h"

namespace jw {

struct ConversionTable {
    std::array<Text, 6> target;   // entry k - 1 holds the target of code k
};

ConversionTable identity_table();

// The line of the data list that holds the six code texts.
inline constexpr int code_list_line = 4066;

// Asks for a source colour and a target number on the prompt lines until the
// answer "e" or "E"; each accepted pair changes one entry.
void run_conversion_dialog(Console& console, DataList& data, ConversionTable& table);

}  // namespace jw
