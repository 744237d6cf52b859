// A .jww drawing converted in place: read whole through a read-only mapping
// before a byte is written, its fields journalled, written, put on the disk
// and read again against the plan; a drawing that does not read back as
// planned gets its original bytes back.
#pragma once

#include <cstdint>
#include <string>

#include "drawing/conversion_journal.h"
#include "drawing/jww_file.h"
#include "drawing/jww_plan.h"
#include "system/files.h"

namespace jw {

// What the reading of a drawing found, and what the table changes in it.
struct JwwTaken {
    JwwReading reading;
    JwwPlan plan;
    JwwCensus census;
};

// Whether the file open as `number` begins with the .jww signature (read
// through byte access; a file shorter than it does not).
bool open_file_is_jww(FileTable& files, int number);

// Reads the drawing open for byte access as `number` from its first byte to
// its last and plans the table's change. Raises JwwRefusal for what is no
// drawing of versions 600 or 700 or a table it cannot take, and the file
// layer's error where the file cannot be read (75 where it was cut short
// under the reading).
JwwTaken take_jww(FileTable& files, int number, const JwwColourTable& table, JwwPlanOptions options);

// Writes the planned fields of the drawing open for byte access as file 1,
// locked, whose journal is written; puts it on the disk, then reads it again
// and checks it against the plan. A mismatch puts every planned field's
// original back (the bytes the journal holds), on the disk too, and raises
// JwwRefusal with what was found.
void rewrite_jww(FileTable& files, const JwwTaken& taken);

// The conversion of a drawing taken up alone, locked as file 1, whose
// journal entry is `conversion` (jww_conversion): under its own journal
// (none where the directory takes none: `unjournalled`).
void convert_jww_alone(FileTable& files, DrawingConversion& conversion, const JwwTaken& taken, bool& unjournalled);

}  // namespace jw
