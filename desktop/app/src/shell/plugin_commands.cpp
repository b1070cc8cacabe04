/*
 * Takes a plugin command's key apart, reads its JSON arguments and answers the call through its
 * Reply. The version and event commands are answered before run_plugin_command returns. A dialog
 * command has its arguments checked first, and is then packed into a closure that shows the dialog
 * and replies from the blocking pool. PluginArgs only borrows from the invocation, so whatever
 * runs later must hold copies.
 */
#include "desktop/app/src/shell/plugin_commands.h"

#include <filesystem>
#include <optional>
#include <string>

#include "core/src/json/writer.h"
#include "desktop/app/src/shell/app_config.h"

namespace zarp::desktop::shell {

namespace {

// The arguments of one plugin command, read as the front end sends them.
class PluginArgs {
 public:
  PluginArgs(std::string_view command, const InvocationArgs& args) : command_(command) {
    // Arguments that are not a JSON object leave object_ null. Each key then reads as absent:
    // required ones fail, optional ones take their defaults.
    if (const auto* value = std::get_if<json::Value>(&args)) object_ = value->if_object() ? value : nullptr;
  }

  // The object under `key` when present (the dialogs' "options"), or these
  // arguments themselves.
  PluginArgs nested(std::string_view key) const {
    // Starting from a copy keeps the command's name for error texts. With {"title":"A"} and no
    // "options", the title is still found, in the outer object.
    PluginArgs inner = *this;
    if (const json::Value* v = find(key); v && v->if_object()) inner.object_ = v;
    return inner;
  }

  // A null value is present but no string, so it fails as an invalid type, not as a missing key.
  Result<std::string, std::string> text(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return Err{invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key))};
    if (!v->if_string()) return Err{invalid(key, "invalid type: " + json::to_compact(*v) + ", expected a string")};
    return *v->if_string();
  }
  // Absent and null both mean "not given"; a value of another type is still an error.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->if_string()) return Err{invalid(key, "invalid type: " + json::to_compact(*v) + ", expected a string")};
    return std::optional<std::string>(*v->if_string());
  }
  // Absent and null both read as false.
  Result<bool, std::string> flag(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return false;
    if (!v->if_bool()) return Err{invalid(key, "invalid type: " + json::to_compact(*v) + ", expected a boolean")};
    return *v->if_bool();
  }
  Result<uint64_t, std::string> number(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) return Err{invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key))};
    if (!v->if_unsigned()) return Err{invalid(key, "invalid type: " + json::to_compact(*v) + ", expected an id")};
    return *v->if_unsigned();
  }

 private:
  const json::Value* find(std::string_view key) const { return object_ ? object_->find(key) : nullptr; }
  std::string invalid(std::string_view key, const std::string& why) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + why;
  }

  // Both members point into the caller's command and arguments, which must outlive this object and
  // its nested copies.
  std::string_view command_;
  const json::Value* object_ = nullptr;
};

// Replies carry JSON text, so a plain string must be quoted and escaped first: the path /a/b is
// sent as "/a/b" with its quotes.
std::string json_text(std::string s) { return json::to_compact(json::Value(std::move(s))); }

CommandReply event_listen(Application& app, const PluginArgs& args) {
  std::string event = ZARP_TRY(args.text("event"));
  if (!valid_event_name(event))
    return reject_text("invalid args `event` for command `listen`: event names contain only letters, digits, "
                       "\"-\", \"/\", \":\" and \"_\"");
  (void)ZARP_TRY(args.number("handler"));
  // The handler number was only checked for presence and type; the listener is registered by the
  // event's name. The id's decimal digits are already valid JSON.
  return std::to_string(app.listeners().listen(event));
}

CommandReply event_unlisten(Application& app, const PluginArgs& args) {
  std::string event = ZARP_TRY(args.text("event"));
  uint64_t id = ZARP_TRY(args.number("eventId"));
  app.listeners().unlisten(event, id);
  return resolve_null();
}

// The dialogs wait for the user: they run on the pool for blocking work.
void dialog(Application& app, std::string_view command, const PluginArgs& all, Reply reply) {
  // This lambda is called at once. It gives ZARP_TRY a function returning a Result to leave from,
  // which dialog itself, returning void, could not be. Bad arguments are thus rejected before a
  // dialog shows.
  auto answer = [&]() -> Result<std::function<CommandReply()>, std::string> {
    if (command == "open") {
      PluginArgs args = all.nested("options");
      auto title = ZARP_TRY(args.optional_text("title"));
      auto start = ZARP_TRY(args.optional_text("defaultPath"));
      bool folder = ZARP_TRY(args.flag("directory"));
      bool multiple = ZARP_TRY(args.flag("multiple"));
      // The values are captured by copy because the invocation they were read from is gone once
      // run_plugin_command returns. The application is held by reference and must outlive the job.
      return std::function<CommandReply()>([&app, title, start, folder, multiple]() -> CommandReply {
        std::optional<std::filesystem::path> dir;
        if (start) dir = std::filesystem::path(*start);
        auto picked = folder ? app.dialogs().pick_folder(title.value_or(""), dir)
                             : app.dialogs().pick_file(title.value_or(""), dir);
        // No choice resolves null even when multiple is set, not an empty list.
        if (!picked) return resolve_null();
        std::string path = json_text(picked->string());
        // One path is picked in either case; multiple only changes the shape, from "/a/b" to
        // ["/a/b"].
        return multiple ? "[" + path + "]" : path;
      });
    }
    // From here the command is "message" or "confirm", as run_plugin_command lets no other
    // through; the last return therefore serves "confirm".
    auto text = ZARP_TRY(all.text("message"));
    auto title = ZARP_TRY(all.optional_text("title"));
    if (command == "message")
      return std::function<CommandReply()>([&app, text, title]() -> CommandReply {
        app.dialogs().message(title.value_or(""), text);
        return resolve_null();
      });
    return std::function<CommandReply()>([&app, text, title]() -> CommandReply {
      return std::string(app.dialogs().confirm(title.value_or(""), text) ? "true" : "false");
    });
  }();
  if (!answer) return reply.send(reject_text(answer.error()));
  app.runtime().spawn_blocking([run = std::move(answer.value()), reply]() mutable {
    // An exception leaving the job would leave the front end's call without an answer, so it
    // becomes a rejection.
    try {
      reply.send(run());
    } catch (const std::exception& e) {
      reply.send(reject_text(e.what()));
    }
  });
}

}  // namespace

void run_plugin_command(Application& app, Invocation invocation) {
  std::string_view key = invocation.name;
  // The name must begin with "plugin:"; this is not checked here, and a name shorter than the
  // prefix would be undefined behaviour.
  key.remove_prefix(std::string_view("plugin:").size());
  // "dialog|open" has its bar at 6, giving plugin "dialog" and command "open". Without a bar the
  // whole text is the plugin and the command is empty, which ends in the rejection at the bottom.
  const auto bar = key.find('|');
  const std::string_view plugin = key.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view() : key.substr(bar + 1);
  const PluginArgs args(command, invocation.arguments);
  Reply& reply = invocation.reply;

  if (plugin == "app" && command == "version") return reply.resolve(json_text(app_config().version));
  if (plugin == "event" && command == "listen") return reply.send(event_listen(app, args));
  if (plugin == "event" && command == "unlisten") return reply.send(event_unlisten(app, args));
  if (plugin == "dialog" && (command == "open" || command == "message" || command == "confirm"))
    return dialog(app, command, args, reply);
  // The permission table allows more commands than have a body here, such as
  // "plugin:window|title"; those end here.
  reply.send(reject_text(std::string(kPluginUnavailable)));
}

}  // namespace zarp::desktop::shell
