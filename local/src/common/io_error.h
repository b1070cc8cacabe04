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
  int os_code = 0;  // the errno behind it; 0 when the store worded it

  // The kind of the errno, the system's text for it and the errno.
  static IoError from_os(platform::OsError e);
  bool operator==(const IoError&) const = default;
};

// "<message> (<kind>)".
std::string describe(const IoError& e);
// The form that messages put before the user give an input/output error:
// Os { code: 17, kind: AlreadyExists, message: "File exists" } for a system
// error, Custom { kind: InvalidData, error: "..." } for one the store worded.
std::string debug_text(const IoError& e);

}  // namespace zarp::local
