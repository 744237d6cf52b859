// What the command line says of each drawing: a line in the locale's
// language on standard output, a message on standard error for a drawing
// that could not be done, or one JSON object.
#pragma once

#include <string>

#include "app/batch_drawing.h"
#include "app/command_line.h"

namespace jw {

// The standard-output line of a drawing, without its line end; empty for a
// failed drawing (its message goes to standard error) and, with -q, for one
// converted or needing no change.
std::string report_line(const DrawingReport& report, const Options& options, Language language);

// The standard-error message of a failed drawing: "jwcolor: FILE: message".
std::string failure_line(const DrawingReport& report, Language language);

// The drawing as one line of JSON (without its line end); the reasons in
// English, whatever the locale, so that scripts can match them.
std::string report_json(const DrawingReport& report, const Options& options);

// Why a drawing was refused or failed, in words.
std::string reason_text(const DrawingReport& report, Language language);

}  // namespace jw
