/*
 * Expands a fixed list of plugin commands into a map from command key to grants, and answers from
 * it which grants fit a caller. The core sets and three further ones are joined by granted_sets,
 * and table() turns them into the map and its list of keys once, on first use. Both public
 * functions read that one static table, so the pointers and references they return stay valid
 * until static objects are destroyed.
 */
#include "desktop/app/src/shell/permissions.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>

#include "desktop/app/src/shell/application.h"
#include "desktop/app/src/shell/invocation.h"

namespace zarp::desktop::shell {

namespace {

// A permission set of one plugin: the commands its allow- permissions name.
struct PermissionSet {
  // Views of string literals, so a set can be copied freely without owning its text.
  std::string_view plugin;  // as it appears in keys (core plugins without "core:")
  std::vector<std::string_view> commands;
};

// The default sets of the core plugins, which the core's own default set
// gathers.
const std::vector<PermissionSet>& core_default_sets() {
  static const std::vector<PermissionSet> sets = {
      {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}},
      {"window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"app",
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu",
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
  };
  return sets;
}

// What the one grant gives the window "main": the core's default set (all
// the sets above), the dialogs' and the updater's default sets, and the
// side-process launcher's "open" (its whole default set). Nothing of the
// key-value store.
std::vector<PermissionSet> granted_sets() {
  // A copy: the sets added below must not end up in the static core list.
  std::vector<PermissionSet> sets = core_default_sets();
  sets.push_back({"dialog", {"ask", "confirm", "message", "save", "open"}});
  sets.push_back({"shell", {"open"}});
  sets.push_back({"updater", {"check", "download", "install", "download_and_install"}});
  return sets;
}

// fnmatch needs null-terminated text, which a string_view does not promise, hence the copy. With
// flags 0 a "*" also matches "/", so one star in a URL pattern can span several path segments.
bool glob_matches(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// An empty pattern list matches nothing, not everything.
bool any_matches(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_matches(p, text); });
}

// The transparent std::less<> lets grants_for look up a string_view without building a string
// first.
struct Table {
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed;
  std::vector<std::string> keys;
};

const Table& table() {
  // The language lets one thread run this initializer while others wait, so readers need no lock.
  // Nothing may change the table later, since callers hold pointers to its grants.
  static const Table built = [] {
    Table t;
    // No web view patterns are given, so this grant can fit through the window's label alone.
    const PermissionGrant grant{ExecutionContext::Local, "", {std::string(kMainWindow)}, {}};
    // Set "window" with command "title" becomes the key "plugin:window|title". A command listed
    // twice would gain a second grant under the same key.
    for (const PermissionSet& set : granted_sets())
      for (std::string_view command : set.commands)
        t.allowed["plugin:" + std::string(set.plugin) + "|" + std::string(command)].push_back(grant);
    // The map iterates in key order, so the list comes out sorted without a sort of its own.
    for (const auto& [key, grants] : t.allowed) t.keys.push_back(key);
    return t;
  }();
  return built;
}

}  // namespace

const std::vector<std::string>& allowed_plugin_keys() { return table().keys; }

std::vector<const PermissionGrant*> grants_for(std::string_view key, const Caller& caller) {
  std::vector<const PermissionGrant*> fitting;
  const auto& allowed = table().allowed;
  auto found = allowed.find(key);
  if (found == allowed.end()) return fitting;
  const bool local_page = caller.origin == kLocalOrigin;
  for (const PermissionGrant& grant : found->second) {
    // The two contexts exclude each other: a local grant never fits a remote page, and a remote
    // grant never fits our own page, even if its URL matches the pattern.
    const bool context_fits = grant.context == ExecutionContext::Local
                                  ? local_page
                                  : !local_page && glob_matches(grant.remote_url_pattern, caller.url);
    if (!context_fits) continue;
    // One matching label is enough. A call from the window "main" passes whatever its web view is
    // called.
    if (any_matches(grant.webview_patterns, caller.webview) || any_matches(grant.window_patterns, caller.window))
      fitting.push_back(&grant);
  }
  return fitting;
}

}  // namespace zarp::desktop::shell
