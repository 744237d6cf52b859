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

// The standard-error warning of a drawing converted without a lock:
// "jwcolor: FILE: warning: ...".
std::string unlocked_line(const DrawingReport& report, Language language);
std::string date_lost_line(const DrawingReport& report, Language language);

// The drawing as one line of JSON (without its line end); the reasons in
// English, whatever the locale, so that scripts can match them.
std::string report_json(const DrawingReport& report, const Options& options);

// A drawing that a stopped run did not reach, as one line of JSON:
// {"file": ..., "file_bytes": ..., "status": "not-done"}, with the name's
// bytes always there (each as the character of its number), so that the
// list of what is left comes back whole whatever its names' encoding.
std::string not_done_json(const std::string& file);

// What --resume or --rollback did to a drawing, as one line of JSON:
// {"file": ..., "status": ...}.
std::string journal_json(const std::string& file, const char* status);

// Why an interrupted conversion's journal could not be applied, in words
// that say how to decide what to do with it.
std::string journal_refusal_text(const JournalRefusal& refusal, Language language);

// Why a drawing was refused or failed, in words.
std::string reason_text(const DrawingReport& report, Language language);

// A file name as a terminal may be shown it. A name that holds nothing a
// terminal would act on (blanks and Japanese included) stays as it is.
// Otherwise it is put in double quotes with C escapes: \n, \t and the like,
// \ooo in octal for any other control byte (C0, DEL), for each byte of a C1
// control or of a bidirectional or line-separator character, and for a byte
// that is not valid UTF-8; a backslash and a double quote get a backslash.
// A name that begins with a double quote is quoted too, so that no plain name
// reads as a quoted one. A character the locale's character set lacks
// (shown_charset) is escaped as a control is; a name that is no UTF-8 but
// Shift JIS is shown decoded, quoted and followed by " (Shift JIS)", where
// the locale can show it.
std::string quoted_name(const std::string& name);

// A text of the program's own that may carry a name or an argument: the
// same escapes, no quotes.
std::string escaped_text(const std::string& text);

// True when the text is well-formed UTF-8.
bool is_utf8(const std::string& text);

}  // namespace jw
