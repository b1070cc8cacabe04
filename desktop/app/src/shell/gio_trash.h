// The shell's recycle bin: the freedesktop trash through GIO's g_file_trash
// (the home trash under $XDG_DATA_HOME, or the trash of the file's own file
// system), which also writes the item's ".trashinfo" record so that file
// managers can restore it.
//
// GIO's headers stay inside the .cpp. Stateless; thread-safe (each call has
// its own GFile). Failures: GIO's I/O errors that stand for an errno become
// Os{errno, GIO's message}; every other failure (no trash on that file
// system, say) Unknown{GIO's message}.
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
};

}  // namespace zarp::desktop::shell
