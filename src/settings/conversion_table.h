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

}  // namespace jw
