// The bodies of the shell's plugin commands that this build provides, for a
// call that the permission table (permissions.h) has already allowed:
//   "plugin:app|version"      resolves with the application's version text;
//   "plugin:event|listen"     {event, handler}: registers a listener of the
//                             event, resolves with its id;
//   "plugin:event|unlisten"   {event, eventId}: removes it, resolves null;
//   "plugin:dialog|open"      {options: {title, defaultPath, directory,
//                             multiple}}: a file (or folder) picker; resolves
//                             with the path, [path] when multiple, or null;
//   "plugin:dialog|message"   {message, title}: resolves null once closed;
//   "plugin:dialog|confirm"   {message, title}: resolves true or false.
// Every other key rejects with "plugin command not available in this build".
//
// Threads: called on the "main" loop; the dialogs wait on the pool for
// blocking work, so the loop goes on meanwhile. Failures: malformed
// arguments reject with "invalid args `<key>` for command `<command>`: ...".
#pragma once

#include <string_view>

#include "desktop/app/src/shell/application.h"
#include "desktop/app/src/shell/invocation.h"

namespace zarp::desktop::shell {

inline constexpr std::string_view kPluginUnavailable = "plugin command not available in this build";

void run_plugin_command(Application& app, Invocation invocation);

}  // namespace zarp::desktop::shell
