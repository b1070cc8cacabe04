// Moving a file's bytes from one open file to another: inside the kernel
// (copy_file_range), with a plain read and write loop where the file systems
// cannot do that. Files are copied whole under a new name by UnnamedCopy
// (confined_folder.h), which uses this.
//
// Stateless; thread-safe. The calls go through the seam of file.h. Failures
// are `OsError` values; nothing here throws.
#pragma once

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

// Copies the rest of the open file `in` to `out`: inside the kernel
// (copy_file_range, through the seam) where the file systems can, else by
// reading and writing. Fails with the errno of the call that failed.
Result<void, OsError> copy_file_bytes(int in, int out);

}  // namespace zarp::platform
