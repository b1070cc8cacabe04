/*
 * Formats the whole line in memory before taking the process-wide lock, so threads wait only for
 * each other's writes.
 */
#include "platform/src/log.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/src/thread.h"

namespace zarp::platform {

namespace {
// Constructed on first use, so logging from another file's static initialiser finds it ready.
std::mutex& log_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "INFO";
}
}  // namespace

void log(LogLevel level, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 32);
  line += level_text(level);
  line += " [";
  line += current_thread_name();
  line += "] ";
  line += text;
  line += '\n';
  std::lock_guard lock(log_mutex());
  // A write may take only part: if 25 of 40 bytes go, the next call sends the last 15, still under
  // the lock.
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) return;  // a log line that cannot be written is dropped
    written += static_cast<size_t>(n);
  }
}

}  // namespace zarp::platform
