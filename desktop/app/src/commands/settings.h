// The settings commands at three levels: app_settings and
// app_settings_update read and set the update channel in the key-value store
// "desktop_settings.json"; user_settings and the three user_settings_*_update
// commands read and change the active user's settings files; project_settings
// and the three project_settings_*_update commands those of a registered
// project, named by its folder (settings_files.h has the files).
//
// A read answers every section, each {"Ok": record} or {"Err": IoSerde}; an
// update replaces one section. The user-level commands act only for the
// active user and reject any other "user" with "NotActiveUser", writing
// nothing; the project-level commands reject a folder that is no registered
// project with "ProjectNotFound". app_settings never fails: a store that
// cannot be read, or a channel it does not know, answers "stable" (and is
// logged); app_settings_update writes the store whole.
//
// Threads: synchronous commands on the "main" loop. The user-level commands
// hold the state's `user` lock from start to end; the desktop-file updates
// hold the file's lock for their read-modify-write, so two updates of one
// file keep both changes.
#pragma once

#include "desktop/app/src/commands/dispatch.h"

namespace zarp::desktop::commands {

inline constexpr std::string_view kNotActiveUser = "NotActiveUser";

void register_settings_commands(HandlerTable& table);

}  // namespace zarp::desktop::commands
