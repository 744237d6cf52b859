// The error number an operation raises, for tests of failing operations.
#pragma once

#include "system/run_error.h"

namespace jw::testing {

// The number of the RunError that f raises, or 0 when it raises none.
template <typename F>
int error_of(F&& f) {
    try {
        f();
    } catch (const RunError& e) {
        return e.error_number;
    }
    return 0;
}

}  // namespace jw::testing
