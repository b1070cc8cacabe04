#include "local/src/common/io_error.h"

namespace zarp::local {

IoError IoError::from_os(platform::OsError e) {
  return IoError{error_kind_from_errno(e.code), platform::describe(e)};
}

std::string describe(const IoError& e) { return e.message + " (" + std::string(name(e.kind)) + ")"; }

}  // namespace zarp::local
