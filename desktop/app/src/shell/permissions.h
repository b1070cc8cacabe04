// Which of the shell's plugin commands the front end may invoke. The table is
// built once from the program's one grant: the window "main", on our own
// pages only, receives the default permissions of the shell's core plugins
// (app, event, image, menu, path, resources, tray, webview, window), of the
// dialogs plugin and of the updater, and the side-process launcher's "open".
// The key-value store receives nothing: only the program's own code uses it.
//
// A key is "plugin:" + plugin + "|" + command ("plugin:window|title"). The
// application's own commands (names without "plugin:") have no entries; the
// table never decides about them.
//
// Threads: the table is built on first use and read-only afterwards; every
// function here is thread-safe. Nothing fails: a key the table does not
// allow for the caller is simply refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarp::desktop::shell {

// Where a grant applies: our own pages (served from the embedded assets), or
// remote pages whose URL matches a pattern.
enum class ExecutionContext { Local, Remote };

struct PermissionGrant {
  ExecutionContext context = ExecutionContext::Local;
  std::string remote_url_pattern;            // for a remote grant: a glob
  std::vector<std::string> window_patterns;  // globs over the calling window's label
  std::vector<std::string> webview_patterns;  // globs over the calling web view's label
};

// Who calls: the labels of the window and of its web view, and the origin of
// the calling page (kLocalOrigin for ours, invocation.h).
struct Caller {
  std::string_view window;
  std::string_view webview;
  std::string_view origin;
  std::string_view url;  // the calling page's whole URL, for remote grants
};

// The keys of the allowed table in ascending byte order.
const std::vector<std::string>& allowed_plugin_keys();

// The grants of `key` that fit `caller`; empty means refused.
std::vector<const PermissionGrant*> grants_for(std::string_view key, const Caller& caller);

inline bool plugin_command_allowed(std::string_view key, const Caller& caller) {
  return !grants_for(key, caller).empty();
}

}  // namespace zarp::desktop::shell
