// The shell's recycle bin: the freedesktop trash through GIO's g_file_trash
// (the home trash under $XDG_DATA_HOME, or the trash of the file's own file
// system), which also writes the item's ".trashinfo" record so that file
// managers can restore it.
//
// An entry of a folder held open (trash_entry) goes into the home trash
// written by us (platform/src/home_trash.h), renamed from the held folder's
// descriptor. Only an entry on another file system than the home trash goes
// through GIO, which finds that file system's trash, and only by a path:
// before it is handed over, the held folder's current path
// (OpenFolder::shown) is looked up again and must still lead to the held
// folder itself (same st_dev and st_ino), or the entry is not trashed
// (Os{ELOOP}; Os{errno} when the path no longer resolves). What remains is
// the window between that look-up and GIO's own rename: a folder on that
// path swapped for a link within it still leads GIO elsewhere.
//
// GIO's headers stay inside the .cpp. Stateless; thread-safe (each call has
// its own GFile). Failures: GIO's I/O errors that stand for an errno become
// Os{errno, GIO's message}; every other failure (no trash on that file
// system, say) Unknown{GIO's message}. The home trash's failures are
// Os{errno, its strerror text}.
#pragma once

#include "desktop/app/src/shell/services.h"

struct _GError;

namespace zarp::desktop::shell {

// The trash error that a failure of g_file_trash stands for (nullptr: a
// failure GIO did not describe, Unknown).
command::error::Trash trash_error_from(const _GError* error);

class GioTrash final : public Trash {
 public:
  Result<void, command::error::Trash> trash(const std::filesystem::path& path) override;
  Result<void, command::error::Trash> trash_entry(const platform::OpenFolder& parent,
                                                  const std::string& name) override;
};

}  // namespace zarp::desktop::shell
