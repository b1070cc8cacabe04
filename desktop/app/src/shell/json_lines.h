// The line protocol of zarp-desktop-headless: one compact JSON object per
// line on each side.
//
// In:  {"id":7,"cmd":"login","args":{...},"window":"main"}
//      "window" may be left out ("main"); "origin", the calling page's
//      origin, may be left out (our own pages, "zarp://localhost");
//      "args" may be left out ({}); a
//      front-end channel is {"channel":3} under its key; a body of raw bytes
//      is "args":{"raw":"<base64>"}.
// Out: {"id":7,"resolve":<json>} or {"id":7,"reject":<json>}, exactly one
//      per request line; {"event":"<name>","payload":<json>} per emission;
//      {"channel":3,"message":<json>} per channel message, in send order.
//      A line that is not a request is answered {"id":<id>,"reject":"<why>"},
//      with the id null when none can be read.
//
// Threads: every line goes out through one `LineWriter`, which writes and
// flushes each line whole under its lock, so lines of different threads
// never interleave. `JsonLinesSession::handle_line` is called from one
// reading thread; replies and messages are written from whichever thread
// sends them.
//
// Failures: a line that cannot be written is dropped (the reader has gone).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/src/project_daemon/update_listener.h"
#include "desktop/app/src/shell/shell.h"

namespace zarp::desktop::shell {

class LineWriter {
 public:
  // `out` writes one whole line (without its line feed) and flushes it.
  explicit LineWriter(std::function<void(std::string_view line)> out) : out_(std::move(out)) {}
  void write(std::string_view line);

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> out_;
};

// A LineWriter onto a file descriptor (standard output in the program).
std::function<void(std::string_view)> fd_line_output(int fd);

// Emissions as {"event":...,"payload":...} lines.
class JsonLinesEmitter final : public Emitter {
 public:
  explicit JsonLinesEmitter(LineWriter& writer) : writer_(writer) {}
  Result<void, std::string> emit_to(std::string_view label, std::string_view event, std::string_view json) override;

 private:
  LineWriter& writer_;
};

class JsonLinesSession {
 public:
  JsonLinesSession(Shell& shell, LineWriter& writer) : shell_(shell), writer_(writer) {}

  // Answers a line that is not a request at once; hands a request to the
  // shell. A blank line is ignored.
  void handle_line(std::string_view line);
  // Waits until every request handed to the shell has been answered.
  void wait_for_replies();

 private:
  void reject_line(const std::string& id_json, std::string why);

  Shell& shell_;
  LineWriter& writer_;
  std::mutex mutex_;
  std::condition_variable replied_;
  size_t pending_ = 0;
};

}  // namespace zarp::desktop::shell
