// Copying one regular file to a name that nobody else may take meanwhile:
// the destination is created exclusively (O_EXCL), so a copy never replaces
// an entry, and two copies to one name cannot both succeed. The bytes move
// inside the kernel (copy_file_range), with a plain read and write loop where
// the file systems cannot do that.
//
// Stateless; thread-safe. Opening, creating, closing and removing go through
// the seam of file.h. Failures are `OsError` values; nothing here throws.
#pragma once

#include <filesystem>
#include <functional>

#include "platform/src/file.h"
#include "platform/src/result.h"

namespace zarp::platform {

// Copies the rest of the open file `in` to `out`: inside the kernel
// (copy_file_range, through the seam) where the file systems can, else by
// reading and writing. Fails with the errno of the call that failed.
Result<void, OsError> copy_file_bytes(int in, int out);

// Copies the regular file `from` (links followed) to the new file `to`, with
// `from`'s permission bits. `claimed` runs once `to` has been created and
// before any byte is copied (the caller may then announce the name). Fails
// with the errno of the step that failed: ENOENT for a missing source, EISDIR
// for a folder, EINVAL for any other entry that is no regular file (all
// before anything is created), EEXIST when `to` is taken (nothing touched),
// or the copy's own error; a failure after `to` was created removes it again.
// Callers tell the cases apart by whether `claimed` ran.
Result<void, OsError> copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const std::function<void()>& claimed = {});

}  // namespace zarp::platform
