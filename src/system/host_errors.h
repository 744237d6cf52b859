// The file layer's one table from host failures to error numbers, for code
// outside the layer that calls the host itself (the picture's files, a file
// replaced whole): the same errno gives the same number everywhere.
#pragma once

#include "system/files.h"

namespace jw {

// The open of an existing file in the mode (a missing one for reading: 53).
int host_open_error(int host_errno, FileMode mode);

// The creation of a file that does not exist yet, in the mode.
int host_create_error(int host_errno, FileMode mode);

// A read, write, sync or rename of a file on a disk.
int host_transfer_error(int host_errno);

}  // namespace jw
