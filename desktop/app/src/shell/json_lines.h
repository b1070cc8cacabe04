// The line protocol of zarp-desktop-headless: one compact JSON object per
// line on each side.
//
// In:  {"id":7,"cmd":"login","args":{...},"window":"main"}
//      "window" may be left out ("main"); "origin", the calling page's
//      origin, may be left out (our own pages, "zarp://localhost");
//      "args" may be left out ({}); a
//      front-end channel is {"channel":3} under its key; a body of raw bytes
//      is "args":{"raw":"<base64>"} (take_request_arguments, which the
//      window's door reads its calls with too).
// Out: {"id":7,"resolve":<json>} or {"id":7,"reject":<json>}, exactly one
//      per request line; {"event":"<name>","payload":<json>} per emission;
//      {"channel":3,"message":<json>} per channel message, in send order.
//      A line that is not a request is answered {"id":<id>,"reject":"<why>"},
//      with the id null when none can be read; the id is read from the
//      line's beginning, so a line whose JSON breaks after its id still gets
//      that id.
//      A line longer than `kMaxRequestLine` bytes is answered
//      {"id":<id>,"reject":"not a request: the line is longer than ..."}
//      and never parsed (its id read from its first bytes).
//
// Memory: a request line is parsed once and let go; its arguments are moved,
// not copied, into the invocation. The answer to a request line of at least
// `kTrimAfterLine` bytes is written once the invocation and everything that
// its command took from it are gone and the allocator has given its free
// memory back to the system (glibc keeps it otherwise): whoever reads the
// answer finds the program's size back at about what it was before. The
// bound, the texts and this release are those of the window's door too
// (front_door.h).
//
// Threads: every line goes out through one `LineWriter`, which writes and
// flushes each line whole under its lock, so lines of different threads
// never interleave. `JsonLinesSession::handle_line` is called from one
// reading thread; replies and messages are written from whichever thread
// sends them.
//
// Failures: a line that cannot be written is dropped (the reader has gone).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/src/project_daemon/update_listener.h"
#include "desktop/app/src/shell/front_door.h"
#include "desktop/app/src/shell/shell.h"

namespace zarp::desktop::shell {

// The longest request line that is read, and the size from which a line's
// answer waits for its memory to go back: the bounds of both front doors
// (front_door.h).
inline constexpr size_t kMaxRequestLine = kMaxRequestBytes;
inline constexpr size_t kTrimAfterLine = kTrimAfterBytes;

// Reads lines from a file descriptor (standard input in the program), each
// cut off at `limit` bytes: a longer line is reported as such with its first
// bytes, and the rest of it is skipped unread into memory. Not thread-safe:
// one reading thread.
class RequestLineReader {
 public:
  enum class Got { Line, TooLong, End };
  // The bytes kept of a line over the limit (for its id).
  static constexpr size_t kKeptOfLongLine = 4096;

  explicit RequestLineReader(int fd, size_t limit = kMaxRequestLine) : fd_(fd), limit_(limit) {}
  // The next line without its line feed (a last line without one counts);
  // End at the end of the input or on a read error. The memory of a large
  // earlier line is given back first.
  Got next(std::string& line);

 private:
  bool fill();
  int fd_;
  size_t limit_;
  std::string buffer_ = std::string(size_t{64} << 10, '\0');
  size_t begin_ = 0;
  size_t end_ = 0;
};

class LineWriter {
 public:
  // `out` writes one whole line (without its line feed) and flushes it.
  explicit LineWriter(std::function<void(std::string_view line)> out) : out_(std::move(out)) {}
  // Writes the line, unless the writer is finished (then nothing).
  void write(std::string_view line);
  // For the end of the program: waits up to `patience` for the line being
  // written, if any, to be whole, and writes no line after it. Whether the
  // writer was free within `patience` (a line still being written when it
  // was not goes on, and the process's end cuts it off).
  bool finish(std::chrono::milliseconds patience);

 private:
  std::timed_mutex mutex_;
  bool finished_ = false;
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
  // shell. A blank line is ignored. The line is let go once it is parsed.
  void handle_line(std::string line);
  // Answers a line that was over the limit, with the id read from its first
  // bytes `head` (null when none can be read there).
  void reject_too_long(std::string_view head, size_t limit = kMaxRequestLine);
  // Waits until every request handed to the shell has been answered.
  void wait_for_replies();

 private:
  void reject_line(const std::string& id_json, std::string why);
  void hand_over(Invocation inv, const std::string& id_json, bool trim_after);
  // Writes the answer to a request handed to the shell and counts it done.
  void write_reply(std::string_view line);

  Shell& shell_;
  LineWriter& writer_;
  std::mutex mutex_;
  std::condition_variable replied_;
  size_t pending_ = 0;
};

}  // namespace zarp::desktop::shell
