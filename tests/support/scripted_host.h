// A keyboard that types a fixed script of bytes, for the tests and the fuzz
// targets. When the script is used up it types the break key, so that the
// program never waits for keys that cannot come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "system/host.h"

namespace jw {

struct ScriptedHost : Host {
    explicit ScriptedHost(std::string keys_to_type) : keys(std::move(keys_to_type)) {}
    int read_key() override {
        if (next < keys.size()) return static_cast<unsigned char>(keys[next++]);
        ++reads_past_end;
        return 0x03;
    }
    void beep() override { ++beeps; }
    // It shows no frames and acts on no change.
    std::int64_t quiet_changes() const override { return std::numeric_limits<std::int64_t>::max(); }

    std::string keys;
    std::size_t next = 0;
    int beeps = 0;
    int reads_past_end = 0;
};

}  // namespace jw
