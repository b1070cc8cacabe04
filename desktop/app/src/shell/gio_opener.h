// The shell's opener: a file or folder opened with the program that the
// desktop associates with its type, through GIO
// (g_app_info_launch_default_for_uri on the path's file URI). GIO starts the
// program detached; nothing waits for it to end.
//
// GIO's headers stay inside the .cpp. Stateless; thread-safe. Failures: a
// missing path is NotFound, one that may not be read PermissionDenied,
// anything else GIO reports (no program for the type, a program that cannot
// be started) Other; GIO's message is logged.
#pragma once

#include "desktop/app/src/shell/services.h"

namespace zarp::desktop::shell {

class GioOpener final : public Opener {
 public:
  Result<void, ErrorKind> open(const std::filesystem::path& path) override;
};

}  // namespace zarp::desktop::shell
