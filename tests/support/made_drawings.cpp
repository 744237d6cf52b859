// Drawings the generator makes and their expected conversions, for the
// tests that run the built program (they use the scratch directories of
// faults.h, which the fuzz targets do not link).
#include "support/drawing_records.h"
#include "support/faults.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace jw::testing {

std::string made_drawing(const std::string& tools_dir, const std::vector<std::string>& args) {
    ScratchDir scratch;
    const std::string file = scratch.file("out.jwc");
    if (run_make_drawing(tools_dir, args, file) != 0) throw std::runtime_error("make_drawing failed");
    return read_bytes(file);
}

std::string one_pass(const std::string& drawing, const std::uint8_t (&targets)[6]) {
    const Bytes bytes(drawing.begin(), drawing.end());
    const Bytes after = expected_conversion(bytes, parse_drawing(bytes), targets);
    return std::string(after.begin(), after.end());
}

}  // namespace jw::testing
