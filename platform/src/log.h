// The programs' log: one line per call on standard error,
// "<level> [<thread name>] <text>", where the thread name is the full name
// kept by thread.h (empty for a thread not started there).
//
// Lines from several threads never interleave (one write under a lock).
// Logging never fails as seen by the caller: a failed write is dropped.
#pragma once

#include <string_view>

namespace zarp::platform {

enum class LogLevel { Error, Warn, Info, Debug };

void log(LogLevel level, std::string_view text);

inline void log_error(std::string_view text) { log(LogLevel::Error, text); }
inline void log_warn(std::string_view text) { log(LogLevel::Warn, text); }
inline void log_info(std::string_view text) { log(LogLevel::Info, text); }

}  // namespace zarp::platform
