#include "local/project_daemon/src/event/app_file_events.h"

#include <algorithm>
#include <string>
#include <utility>

#include "local/project_daemon/src/event/container_lookup.h"
#include "local/project_daemon/src/event/handler_support.h"
#include "local/project_daemon/src/load/project_loading.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/src/common/path_components.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

using Paths = std::vector<std::filesystem::path>;

// How the file stands after the event: the reloaded resource, or none when
// a creation found the file gone again (its removal follows).
template <class T, class Load>
std::optional<DataResource<T>> app_file_after(const fs_daemon::StaticResourceEvent& change,
                                              const std::filesystem::path& file, Load load) {
  if (std::holds_alternative<fs_daemon::static_resource::Removed>(change)) return DataResource<T>{Err{not_loaded()}};
  DataResource<T> reloaded = load(file);
  if (std::holds_alternative<fs_daemon::static_resource::Created>(change) && held_as_missing_file(reloaded))
    return std::nullopt;
  return reloaded;
}

// Whether a file that did not load still does not, in the same way: missing
// and still missing, or unreadable and still unreadable.
template <class T>
bool stays_unloaded(const DataResource<T>& held, const DataResource<T>& reloaded) {
  if (held.ok() || reloaded.ok()) return false;
  return held_as_missing_file(held) == held_as_missing_file(reloaded);
}

void set_app(DaemonState& state, AppAction action) { apply_prepared(state, StateAction{StateAction::App{std::move(action)}}); }

// ------------------------------------------------------------ users.json

std::vector<Update> user_manifest_event(EventContext& context, const fs_daemon::StaticResourceEvent& change,
                                        const std::filesystem::path& file, const ResourceId& parent) {
  auto reloaded = app_file_after<std::vector<User>>(change, file, load_user_manifest);
  if (!reloaded) return {};
  UserManifestResource held = context.state.user_manifest;
  set_app(context.state, AppAction{AppAction::SetUserManifest{*reloaded}});
  auto update = [&](update::UserManifest payload) { return make_update::user_manifest(std::move(payload), parent); };

  if (!reloaded->ok()) {
    // A file that stays unreadable is reported once, when it stops loading.
    if (stays_unloaded(held, *reloaded)) return {};
    return {update(update::UserManifest{update::UserManifest::Error{}})};
  }
  const std::vector<User>& users = reloaded->value();
  if (held_as_missing_file(held)) return {update(update::UserManifest{update::UserManifest::Added{users}})};
  if (!held.ok()) return {update(update::UserManifest{update::UserManifest::Ok{users}})};

  // Users are told apart by id; a user whose other fields changed is no
  // addition and no removal.
  const std::vector<User>& old_users = held.value();
  auto holds = [](const std::vector<User>& list, const ResourceId& rid) {
    return std::any_of(list.begin(), list.end(), [&](const User& u) { return u.rid == rid; });
  };
  std::vector<User> added;
  for (const User& u : users)
    if (!holds(old_users, u.rid)) added.push_back(u);
  std::vector<ResourceId> removed;
  for (const User& u : old_users)
    if (!holds(users, u.rid)) removed.push_back(u.rid);
  std::vector<Update> updates;
  if (!added.empty()) updates.push_back(update(update::UserManifest{update::UserManifest::Added{std::move(added)}}));
  if (!removed.empty())
    updates.push_back(update(update::UserManifest{update::UserManifest::Removed{std::move(removed)}}));
  return updates;
}

// ------------------------------------------------- project_manifest.json

bool lists_path(const Paths& paths, const std::filesystem::path& path) {
  return std::any_of(paths.begin(), paths.end(), [&](const auto& p) { return local::same_path(p, path); });
}

void watch_project(const EventContext& context, const std::filesystem::path& path) {
  if (context.watcher != nullptr) (void)context.watcher->watch(path);
}

void unwatch_project(const EventContext& context, const std::filesystem::path& path) {
  if (context.watcher != nullptr) (void)context.watcher->unwatch(path);
}

// Loads and inserts the state of `path` (canonical) unless a state has that
// path. Returns whether it inserted one.
bool insert_project_if_new(DaemonState& state, const std::filesystem::path& path) {
  if (find_project(state, path) != nullptr) return false;
  apply_prepared(state, StateAction{StateAction::InsertProject{load_project_state(path)}});
  return true;
}

struct Reconciled {
  Paths inserted;  // registered folders that had no state, in list order
  Paths removed;   // state paths that the list no longer holds, in state order
};

// Makes the project states follow `registered` (canonical folders, as
// registered_project_folders gives them): a state for every one, none for
// another path.
Reconciled reconcile_projects(DaemonState& state, const Paths& registered) {
  Reconciled out;
  for (const auto& path : registered)
    if (insert_project_if_new(state, path)) out.inserted.push_back(path);
  for (const auto& path : project_folder_paths(state.projects))
    if (!lists_path(registered, path) && !lists_path(out.removed, path)) out.removed.push_back(path);
  for (const auto& path : out.removed) apply_prepared(state, StateAction{StateAction::RemoveProject{path}});
  return out;
}

std::vector<Update> project_manifest_event(EventContext& context, const fs_daemon::StaticResourceEvent& change,
                                           const std::filesystem::path& file, const ResourceId& parent) {
  auto reloaded = app_file_after<Paths>(change, file, load_project_manifest);
  if (!reloaded) return {};
  ProjectManifestResource held = context.state.project_manifest;
  set_app(context.state, AppAction{AppAction::SetProjectManifest{*reloaded}});
  auto update = [&](update::ProjectManifest payload) {
    return make_update::project_manifest(std::move(payload), parent);
  };

  if (!reloaded->ok()) {
    // The project states and the watches stay until the file reads again.
    if (stays_unloaded(held, *reloaded)) return {};
    return {update(update::ProjectManifest{update::ProjectManifest::Corrupted{}})};
  }
  // Projects are held, watched and reported by their canonical folders.
  // Projects still held from an earlier list keep their watches, so that none
  // of their changes goes unheard while the list changes; the watches of a
  // list that did not read were left as they were, and follow it now.
  const Paths registered = registered_project_folders(reloaded->value());
  std::vector<Update> updates;
  Reconciled done = reconcile_projects(context.state, registered);
  for (const auto& path : done.inserted) watch_project(context, path);
  for (const auto& path : done.removed) unwatch_project(context, path);
  if (held_as_missing_file(held))
    return {update(update::ProjectManifest{update::ProjectManifest::Added{registered}})};
  if (!held.ok()) updates.push_back(update(update::ProjectManifest{update::ProjectManifest::Repaired{}}));
  if (!done.inserted.empty())
    updates.push_back(update(update::ProjectManifest{update::ProjectManifest::Added{done.inserted}}));
  if (!done.removed.empty())
    updates.push_back(update(update::ProjectManifest{update::ProjectManifest::Removed{done.removed}}));
  return updates;
}

// ---------------------------------------------------- local_config.json

std::vector<Update> local_config_event(EventContext& context, const fs_daemon::StaticResourceEvent& change,
                                       const std::filesystem::path& file, const ResourceId& parent) {
  auto reloaded = app_file_after<Config>(change, file, load_local_config);
  if (!reloaded) return {};
  LocalConfigResource held = context.state.local_config;
  if (held_as_missing_file(held) && held_as_missing_file(*reloaded)) return {};
  set_app(context.state, AppAction{AppAction::SetLocalConfig{*reloaded}});
  auto update = [&](update::LocalConfig payload) {
    return make_update::app(update::App{update::App::LocalConfig{std::move(payload)}}, parent);
  };
  if (!reloaded->ok()) return {update(update::LocalConfig{update::LocalConfig::Error{}})};
  if (held_as_missing_file(held)) return {update(update::LocalConfig{update::LocalConfig::Ok{reloaded->value()}})};
  // Readers query the new value.
  return {update(update::LocalConfig{update::LocalConfig::Updated{}})};
}

constexpr std::string_view kAppFileEvent = "application file event";

template <class Handler>
std::vector<Update> app_file_event(EventContext& context, const fs_daemon::Event& event,
                                   const fs_daemon::StaticResourceEvent& change,
                                   const std::filesystem::path& configured, Handler handler) {
  bool created = std::holds_alternative<fs_daemon::static_resource::Created>(change);
  if (!event_paths_fit(event, 1, created ? 2 : 1, kAppFileEvent)) return {};
  const std::filesystem::path& file = created ? created_path(event) : event.paths[0];
  if (!local::same_path(file, configured)) {
    log_dropped_event(kAppFileEvent, "the path is not the configured file", file);
    return {};
  }
  return handler(context, change, file, event.id);
}

}  // namespace

std::vector<Update> handle_app_file_event(EventContext& context, const fs_daemon::Event& event) {
  const auto* kind = std::get_if<fs_daemon::event_kind::Config>(&event.kind);
  if (kind == nullptr) throw BrokenInvariant("invalid event kind");
  namespace c = fs_daemon::event::config;
  const EventConfig& config = context.config;
  return std::visit(
      [&](const auto& sub) -> std::vector<Update> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, c::UserManifest>)
          return app_file_event(context, event, sub.event, config.user_manifest, user_manifest_event);
        else if constexpr (std::is_same_v<T, c::ProjectManifest>)
          return app_file_event(context, event, sub.event, config.project_manifest, project_manifest_event);
        else if constexpr (std::is_same_v<T, c::LocalConfig>)
          return app_file_event(context, event, sub.event, config.local_config, local_config_event);
        else
          // The configuration folder itself: its files report their own events.
          return {};
      },
      kind->event);
}

}  // namespace zarp::project_daemon
