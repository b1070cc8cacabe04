/*
 * Renders the daemon's errors as text, the two variant types through the debug writer, and reports
 * an unhandled case by throwing BrokenInvariant.
 */
#include "local/project_daemon/src/state/daemon_errors.h"

namespace zarp {

std::string describe(StateActionError e) {
  return e == StateActionError::InvalidTransition ? "InvalidTransition" : "DoesNotExist";
}

std::string describe(const DaemonError& e) { return debug::text(e); }

std::string describe(const GraphFolderError& e) { return debug::text(e); }

void not_handled(std::string_view error_text) {
  throw BrokenInvariant("not yet implemented: " + std::string(error_text));
}

}  // namespace zarp
