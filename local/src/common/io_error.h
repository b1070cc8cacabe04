// IoError: an input/output failure of the local store with its kind and its
// text, as the operating system reported it or as the store words it
// ("file name could not be extracted from path").
//
// Callers that report kinds only (command errors, daemon replies) keep
// `kind`. Plain value; thread-safe.
#pragma once

#include <string>

#include "platform/src/error_kind.h"
#include "platform/src/file.h"

namespace zarp::local {

struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;

  // The kind of the errno, and the system's text for it.
  static IoError from_os(platform::OsError e);
  bool operator==(const IoError&) const = default;
};

// "<message> (<kind>)".
std::string describe(const IoError& e);

}  // namespace zarp::local
