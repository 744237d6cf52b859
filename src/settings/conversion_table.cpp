#include "settings/conversion_table.h"

namespace jw {
ConversionTable identity_table() {
    ConversionTable table;
    for (int k = 1; k <= 6; ++k) table.target[k - 1] = char_text(k);
    return table;
}
}  // namespace jw
