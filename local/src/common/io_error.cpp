/*
 * Turns system errors into IoError values and formats them as text.
 */
#include "local/src/common/io_error.h"

#include "core/src/project/debug.h"

namespace zarp::local {

IoError IoError::from_os(platform::OsError e) {
  return IoError{error_kind_from_errno(e.code), platform::describe(e), e.code};
}

std::string describe(const IoError& e) { return e.message + " (" + std::string(name(e.kind)) + ")"; }

std::string debug_text(const IoError& e) {
  std::string out;
  // The code alone picks the form, whatever the kind: 17 prints as Os with its number, 0 as Custom
  // without one.
  if (e.os_code != 0)
    debug::StructWriter(out, "Os").field("code", e.os_code).field("kind", e.kind).field("message", e.message).finish();
  else
    debug::StructWriter(out, "Custom").field("kind", e.kind).field("error", e.message).finish();
  return out;
}

}  // namespace zarp::local
