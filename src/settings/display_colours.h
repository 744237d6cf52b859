// Display colours: the screen colour in which each JW_CAD colour 1 to 6 is
// shown, stored between runs in COLOR.DAT, changed by the environment dialog.
#pragma once

#include <array>

#include "system/console.h"
#include "system/files.h"
#include "system/numbers.h"

namespace jw {

struct DisplayColourTable {
    std::array<Number, 6> colour{};   // entry k - 1 for JW_CAD colour k
};

}  // namespace jw
