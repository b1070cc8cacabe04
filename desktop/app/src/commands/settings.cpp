/*
 * Reads and writes settings at application, user and project level and turns each outcome into a
 * command reply. User updates run inside a helper that holds the user lock across both the
 * identity check and the write; project commands first resolve the folder they were sent and go on
 * with the resolved one. Desktop and analysis sections live in one stored record and are edited in
 * place, while runner settings are built from the update alone and saved as a unit.
 */
#include "desktop/app/src/commands/settings.h"

#include "desktop/app/src/commands/common.h"
#include "desktop/app/src/settings/settings_files.h"
#include "desktop/app/src/setup/setup.h"
#include "platform/src/log.h"

namespace zarp::desktop::commands {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- application

settings::app::Settings stored_channel(shell::Application& app) {
  auto entry = app.store().get(setup::kUpdateChannelKey);
  if (!entry.ok()) {
    platform::log_warn("app settings: " + entry.error() + "; the update channel is \"stable\"");
    return {};
  }
  // A missing key is an ordinary state, so it gives the default without the warning that an
  // unreadable store or an unknown value gets.
  if (!entry.value()) return {};
  auto channel = json::from_value<UpdateChannel>(*entry.value());
  if (!channel.ok()) {
    platform::log_warn("app settings: \"update_channel\" holds " + json::to_compact(*entry.value()) +
                       "; the update channel is \"stable\"");
    return {};
  }
  return settings::app::Settings{channel.value()};
}

shell::CommandReply app_settings_update(shell::Application& app, const settings::app::Settings& update) {
  // Encoding comes before the store is touched, so a value that cannot be written as JSON rejects
  // and leaves the stored one as it was.
  auto value = json::to_value(update.update_channel);
  if (!value.ok()) return shell::reject_text(value.error().message);
  if (auto written = app.store().replace_all(setup::kUpdateChannelKey, std::move(value).value()); !written.ok())
    return reject_error(IoErrorKind{written.error()});
  return shell::resolve_null();
}

// ---------------------------------------------------------------- user

// Runs `act` for the active user when `user` is that user, under the state's
// `user` lock; otherwise rejects with "NotActiveUser".
template <class Act>
shell::CommandReply for_active_user(State& state, const ResourceId& user, Act act) {
  // Held until act returns, so the active user cannot change between the comparison and the write.
  std::lock_guard lock(state.user->mutex);
  // The empty test must come first, as the comparison dereferences the value. With nobody active,
  // or with user A active and an update naming B, act never runs.
  if (!state.user->value || state.user->value->rid != user) return shell::reject_text(std::string(kNotActiveUser));
  return act();
}

shell::CommandReply user_settings(State& state) {
  std::lock_guard lock(state.user->mutex);
  if (!state.user->value) return shell::resolve_null();
  // A reference into the guarded state, valid here because the lock outlives both loads.
  const ResourceId& user = state.user->value->rid;
  // Neither load is checked here: a failed one goes into the reply as it is, so it does not hide
  // the other file's settings.
  return resolve_with(settings::user::reply(settings_files::load_user_desktop_settings(user),
                                            settings_files::load_user_runner_settings(user)));
}

// Section selects the apply overload, so one body serves both the desktop and the analysis update.
template <class Section>
shell::CommandReply user_desktop_update(State& state, const ResourceId& user, const Section& update) {
  return for_active_user(state, user, [&]() -> shell::CommandReply {
    // The callback changes the stored record that the edit hands it, which keeps the section not
    // named by this update.
    auto edited = settings_files::edit_user_desktop_settings(
        user, [&](settings::user::StoredDesktop& file) { settings::user::apply(file, update); });
    if (!edited.ok()) return reject_error(edited.error());
    return shell::resolve_null();
  });
}

shell::CommandReply user_runner_update(State& state, const ResourceId& user, const settings::user::Runner& update) {
  return for_active_user(state, user, [&]() -> shell::CommandReply {
    // No stored record is read first, so the update has to carry the complete runner settings.
    auto saved = settings_files::save_user_runner_settings(user, settings::user::to_stored(update));
    // Only the kind of the save error reaches the front end.
    if (!saved.ok()) return reject_error(IoErrorKind{saved.error().kind});
    return shell::resolve_null();
  });
}

// ---------------------------------------------------------------- project

shell::CommandReply project_settings(const fs::path& project) {
  const fs::path folder = ZARP_TRY_CHECKED(registered_project_folder(project));
  return resolve_with(settings::project::reply(settings_files::load_project_desktop_settings(folder),
                                               settings_files::load_project_runner_settings(folder)));
}

template <class Section>
shell::CommandReply project_desktop_update(const fs::path& project, const Section& update) {
  // An unregistered folder leaves the function here, before a settings file is opened.
  const fs::path folder = ZARP_TRY_CHECKED(registered_project_folder(project));
  auto edited = settings_files::edit_project_desktop_settings(
      folder, [&](settings::project::StoredDesktop& file) { settings::project::apply(file, update); });
  if (!edited.ok()) return reject_error(edited.error());
  return shell::resolve_null();
}

shell::CommandReply project_runner_update(const fs::path& project, const settings::project::Runner& update) {
  const fs::path folder = ZARP_TRY_CHECKED(registered_project_folder(project));
  auto saved = settings_files::save_project_runner_settings(folder, settings::project::to_stored(update));
  if (!saved.ok()) return reject_error(IoErrorKind{saved.error().kind});
  return shell::resolve_null();
}

}  // namespace

void register_settings_commands(HandlerTable& table) {
  table.set<cmd::AppSettings>([](shell::Application& app) { return resolve_with(stored_channel(app)); });
  table.set<cmd::AppSettingsUpdate>(&app_settings_update);
  table.set<cmd::UserSettings>(&user_settings);
  table.set<cmd::UserSettingsDesktopUpdate>(&user_desktop_update<settings::user::Desktop>);
  table.set<cmd::UserSettingsAnalysisUpdate>(&user_desktop_update<settings::user::Analysis>);
  table.set<cmd::UserSettingsRunnerUpdate>(&user_runner_update);
  table.set<cmd::ProjectSettings>(&project_settings);
  table.set<cmd::ProjectSettingsDesktopUpdate>(&project_desktop_update<settings::project::Desktop>);
  table.set<cmd::ProjectSettingsAnalysisUpdate>(&project_desktop_update<settings::project::Analysis>);
  table.set<cmd::ProjectSettingsRunnerUpdate>(&project_runner_update);
}

}  // namespace zarp::desktop::commands
