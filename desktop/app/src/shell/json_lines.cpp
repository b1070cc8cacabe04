#include "desktop/app/src/shell/json_lines.h"

#include <unistd.h>

#include <cerrno>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/shell/minisign.h"

namespace zarp::desktop::shell {

void LineWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  out_(line);
}

std::function<void(std::string_view)> fd_line_output(int fd) {
  return [fd](std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::string_view rest = whole;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader has gone
      rest.remove_prefix(static_cast<size_t>(n));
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
// A JSON text on one line: texts with line breaks are written again compact.
std::string one_line(const std::string& text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  auto parsed = json::parse(text);
  return parsed ? json::to_compact(parsed.value()) : json::to_compact(json::Value(text));
}
}  // namespace

void JsonLinesSession::reject_line(const std::string& id_json, std::string why) {
  writer_.write("{\"id\":" + id_json + ",\"reject\":" + json::to_compact(json::Value(std::move(why))) + "}");
}

void JsonLinesSession::handle_line(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = json::parse(line);
  if (!parsed) return reject_line("null", "not a request: " + parsed.error().text());
  const json::Value& request = parsed.value();
  if (!request.if_object()) return reject_line("null", "not a request: the line is not a JSON object");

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
  inv.arguments = json::Value(json::Object{});
  if (const json::Value* args = request.find("args")) {
    const json::Object* object = args->if_object();
    const json::Value* raw = args->find("raw");
    if (object && object->size() == 1 && raw) {
      std::optional<std::string> bytes = raw->if_string() ? decode_base64(*raw->if_string()) : std::nullopt;
      if (!bytes) return reject_line(id_json, "not a request: \"raw\" is not base64 text");
      inv.arguments = RawBody{std::move(*bytes)};
    } else {
      inv.arguments = *args;
    }
  }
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
  inv.reply = Reply([this, id_json](CommandReply reply) {
    std::string out = "{\"id\":" + id_json;
    if (reply) {
      out += ",\"resolve\":";
      out += one_line(reply.value());
    } else {
      out += ",\"reject\":";
      out += json::to_compact(reply.error());
    }
    out += '}';
    writer_.write(out);
    std::lock_guard lock(mutex_);
    --pending_;
    replied_.notify_all();
  });
  {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  shell_.invoke(std::move(inv));
}

void JsonLinesSession::wait_for_replies() {
  std::unique_lock lock(mutex_);
  replied_.wait(lock, [&] { return pending_ == 0; });
}

}  // namespace zarp::desktop::shell
