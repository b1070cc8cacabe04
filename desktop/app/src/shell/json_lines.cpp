#include "desktop/app/src/shell/json_lines.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/shell/front_door.h"

namespace zarp::desktop::shell {

bool RequestLineReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

RequestLineReader::Got RequestLineReader::next(std::string& line) {
  if (line.capacity() >= kTrimAfterLine) std::string().swap(line);
  line.clear();
  bool too_long = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      if (too_long) return Got::TooLong;
      return line.empty() ? Got::End : Got::Line;
    }
    const char* start = buffer_.data() + begin_;
    const size_t available = end_ - begin_;
    const void* feed = std::memchr(start, '\n', available);
    const size_t take = feed ? static_cast<size_t>(static_cast<const char*>(feed) - start) : available;
    if (!too_long) {
      if (line.size() + take > limit_) {
        // Only the head is kept: it may hold the id to answer with.
        too_long = true;
        const size_t keep = line.size() < kKeptOfLongLine ? kKeptOfLongLine - line.size() : 0;
        line.append(start, std::min(keep, take));
        line.resize(std::min(line.size(), kKeptOfLongLine));
        line.shrink_to_fit();
      } else {
        line.append(start, take);
      }
    }
    begin_ += feed ? take + 1 : take;
    if (feed) return too_long ? Got::TooLong : Got::Line;
    if (begin_ == end_) begin_ = end_ = 0;
  }
}

void LineWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!finished_) out_(line);
}

bool LineWriter::finish(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_, patience);
  if (!lock.owns_lock()) return false;
  finished_ = true;
  return true;
}

std::function<void(std::string_view)> fd_line_output(int fd) {
  return [fd](std::string_view line) {
    // The line and its feed in one call, without a copy of a long line.
    std::string_view rest = line;
    bool feed_left = true;
    while (!rest.empty() || feed_left) {
      iovec parts[2] = {{const_cast<char*>(rest.data()), rest.size()}, {const_cast<char*>("\n"), 1}};
      ssize_t n = ::writev(fd, rest.empty() ? parts + 1 : parts, rest.empty() ? 1 : 2);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader has gone
      size_t written = static_cast<size_t>(n);
      const size_t of_line = std::min(written, rest.size());
      rest.remove_prefix(of_line);
      if (written > of_line) feed_left = false;
    }
  };
}

Result<void, std::string> JsonLinesEmitter::emit_to(std::string_view, std::string_view event, std::string_view json) {
  std::string line = "{\"event\":" + json::to_compact(json::Value(std::string(event))) + ",\"payload\":";
  line.append(json);
  line += '}';
  writer_.write(line);
  return {};
}

namespace {
// Appends a JSON text on one line: texts with line breaks are written again
// compact.
void append_one_line(std::string& out, const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) {
    out.append(text);
    return;
  }
  auto parsed = json::parse(text);
  out += parsed ? json::to_compact(parsed.value()) : json::to_compact(json::Value(text));
}
}  // namespace

namespace {
// The id of a line that begins as a request object, read from its start as far
// as the member "id" ("null" when the line breaks before it), so that a line
// broken after its id, or cut off, is still answered with it.
std::string leading_id(std::string_view line) {
  json::TextReader reader(line);
  if (reader.peek_token() != '{' || !reader.begin_object().ok()) return "null";
  bool first = true;
  std::string key;
  for (;;) {
    auto more = reader.next_key(first, key);
    if (!more.ok() || !more.value() || !reader.object_colon().ok()) return "null";
    if (key == "id") {
      auto id = json::read_value(reader);
      return id.ok() ? json::to_compact(id.value()) : "null";
    }
    if (!reader.skip_value().ok()) return "null";
  }
}

}  // namespace

void JsonLinesSession::reject_too_long(std::string_view head, size_t limit) {
  give_back_free_memory();  // what the reader held of the line before it knew
  reject_line(leading_id(head), too_long_text(limit));
}

void JsonLinesSession::reject_line(const std::string& id_json, std::string why) {
  writer_.write("{\"id\":" + id_json + ",\"reject\":" + json::to_compact(json::Value(std::move(why))) + "}");
}

void JsonLinesSession::handle_line(std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  const bool trim_after = line.size() >= kTrimAfterLine;
  auto parsed = read_request_object(line);
  // A line that is no object has no id to read (leading_id: null).
  if (!parsed) return reject_line(leading_id(line), std::move(parsed).error());
  std::string().swap(line);  // read once: only the request's values are kept
  json::Value request = std::move(parsed).value();

  const json::Value* id = request.find("id");
  const std::string id_json = id ? json::to_compact(*id) : "null";
  if (!id) return reject_line(id_json, "not a request: \"id\" is missing");
  const json::Value* cmd = request.find("cmd");
  if (!cmd || !cmd->if_string()) return reject_line(id_json, "not a request: \"cmd\" is not a string");

  Invocation inv;
  inv.name = *cmd->if_string();
  if (const json::Value* window = request.find("window")) {
    if (!window->if_string()) return reject_line(id_json, "not a request: \"window\" is not a string");
    inv.window = *window->if_string();
  }
  if (const json::Value* origin = request.find("origin")) {
    if (!origin->if_string()) return reject_line(id_json, "not a request: \"origin\" is not a string");
    inv.origin = *origin->if_string();
  }
  auto arguments = take_request_arguments(request);
  if (!arguments.ok()) return reject_line(id_json, std::move(arguments).error());
  inv.arguments = std::move(arguments).value();
  hand_over(std::move(inv), id_json, trim_after);
}

void JsonLinesSession::hand_over(Invocation inv, const std::string& id_json, bool trim_after) {
  inv.channels = [this](const json::Value& reference) -> Result<FrontEndChannel, std::string> {
    uint64_t channel = ZARP_TRY(read_channel_reference(reference));
    return FrontEndChannel(channel, [this, channel](std::string_view message) -> Result<void, std::string> {
      std::string out = "{\"channel\":" + std::to_string(channel) + ",\"message\":";
      out.append(message);
      out += '}';
      writer_.write(out);
      return {};
    });
  };
  // The answer of a huge request waits for the release of everything the
  // request took (front_door.h).
  reply_after_release(
      inv, trim_after,
      [id_json](CommandReply reply) {
        std::string out = "{\"id\":" + id_json;
        if (reply) {
          std::string text = std::move(reply).value();
          out.reserve(out.size() + text.size() + 16);
          out += ",\"resolve\":";
          append_one_line(out, text);
        } else {
          out += ",\"reject\":";
          out += json::to_compact(reply.error());
        }
        out += '}';
        return out;
      },
      [this](std::string_view line) { write_reply(line); });
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  shell_.invoke(std::move(inv));
}

void JsonLinesSession::write_reply(std::string_view line) {
  writer_.write(line);
  std::lock_guard lock(mutex_);
  --pending_;
  replied_.notify_all();
}

void JsonLinesSession::wait_for_replies() {
  std::unique_lock lock(mutex_);
  replied_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace zarp::desktop::shell
