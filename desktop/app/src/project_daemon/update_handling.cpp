/*
 * Turns one daemon update into changes of the shared desktop state and at most one event.
 * `handle_daemon_update` sorts by kind: project updates go to the waiters and are forwarded, while
 * application updates branch by manifest or configuration and then by what happened to it. Those
 * that depend on the active user lock it first, ask the daemon if they need more, and only then
 * change the state, so an early return with no events leaves the state as it was. The project
 * list's lock is always taken inside the user's lock.
 */
#include "desktop/app/src/project_daemon/update_handling.h"

#include <algorithm>

#include "local/src/common/path_components.h"
#include "platform/src/log.h"

namespace zarp::desktop {

namespace {

using event::Event;
using event::EventKind;
using event::TopicEvents;

using UserLock = std::unique_lock<std::mutex>;

// Wraps a single event with its topic; `parent` is the id of the update that caused it.
TopicEvents one(std::string_view topic, EventKind kind, const ResourceId& parent) {
  TopicEvents events;
  events.emplace_back(std::string(topic), Event::create(std::move(kind), parent));
  return events;
}

// An empty `user` tells the front end that nobody is signed in any more.
TopicEvents user_event(std::optional<User> user, const ResourceId& parent) {
  return one(event::kUserTopic, EventKind{EventKind::User{std::move(user)}}, parent);
}

TopicEvents manifest_event(event::ProjectManifest change, const ResourceId& parent) {
  return one(event::kProjectManifestTopic, EventKind{EventKind::ProjectManifest{std::move(change)}}, parent);
}

// Only logs; the caller still has to return without events and without having changed the state.
void log_failed(std::string_view what, const std::string& error) {
  platform::log_warn(std::string(what) + " failed, the update is left unapplied: " + error);
}
void log_failed(std::string_view what, const daemon_client::ClientError& error) {
  log_failed(what, daemon_client::describe(error));
}

// Ok, Added, Updated: the active user's new record, when listed.
TopicEvents listed_users(const State& state, const update::Users& users, const ResourceId& parent) {
  std::lock_guard lock(state.user->mutex);
  if (!state.user->value) return {};
  const ResourceId& rid = state.user->value->rid;
  auto found = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.rid == rid; });
  // A user missing from the list is not signed out here; that takes a Removed change or the local
  // configuration.
  if (found == users.end()) return {};
  return user_event(*found, parent);
}

TopicEvents signed_out(const State& state, const ResourceId& parent) {
  std::lock_guard lock(state.user->mutex);
  if (!state.user->value) return {};
  // `state` is const, but the active user lies behind a pointer and is shared, so this reset is
  // seen by every holder of the state.
  state.user->value.reset();
  return user_event(std::nullopt, parent);
}

TopicEvents user_manifest(const State& state, const update::UserManifest& change, const ResourceId& parent) {
  using M = update::UserManifest;
  return std::visit(
      [&](const auto& v) -> TopicEvents {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, M::Ok> || std::is_same_v<V, M::Added> || std::is_same_v<V, M::Updated>) {
          return listed_users(state, v.value, parent);
        } else if constexpr (std::is_same_v<V, M::Removed>) {
          // Only the removal of the active user itself signs it out.
          std::lock_guard lock(state.user->mutex);
          if (!state.user->value) return {};
          const ResourceId& rid = state.user->value->rid;
          // `rid` refers into the active user, so the search has to be finished before the reset
          // below destroys it.
          if (std::find(v.value.begin(), v.value.end(), rid) == v.value.end()) return {};
          state.user->value.reset();
          return user_event(std::nullopt, parent);
        } else {
          // The users file became unreadable: who is signed in is decided by
          // the local configuration, which did not change.
          return {};
        }
      },
      change.value);
}

// Asks the daemon for the projects at `paths`, passes those that are present through
// collect_project_states with the user's id, and adds what comes back to the user's list. The
// event carries these same entries, so list and front end learn of the same projects.
TopicEvents projects_added(const State& state, const daemon_client::Client& daemon, const update::Paths& paths,
                           const ResourceId& parent) {
  std::lock_guard lock(state.user->mutex);
  if (!state.user->value) return {};
  const ActiveUser& user = *state.user->value;
  auto projects = daemon.project.get_many(paths);
  if (!projects.ok()) {
    log_failed("asking the daemon for the added projects", projects.error());
    return {};
  }
  std::vector<ProjectEntry> present;
  for (state::Project& p : projects.value()) {
    // A project without a present resource is left out here. The moves are allowed because
    // `projects` is not read again.
    if (p.fs_resource.present) present.emplace_back(std::move(p.path), std::move(*p.fs_resource.present));
  }
  std::vector<ProjectEntry> taken = collect_project_states(std::move(present), user.rid);
  // None of the added projects concerns this user: no change and no event.
  if (taken.empty()) return {};
  {
    std::lock_guard list_lock(user.projects->mutex);
    // Copies the path, since `taken` is still needed whole for the event below.
    for (const ProjectEntry& e : taken) user.projects->value.push_back(e.first);
  }
  return manifest_event(event::ProjectManifest{event::ProjectManifest::Added{std::move(taken)}}, parent);
}

// Works from the list alone, with no daemon request. A path that is not in the list is skipped,
// and the event names just the entries taken out, spelled as the list had them.
TopicEvents projects_removed(const State& state, const update::Paths& paths, const ResourceId& parent) {
  std::lock_guard lock(state.user->mutex);
  if (!state.user->value) return {};
  update::Paths removed;
  {
    std::lock_guard list_lock(state.user->value->projects->mutex);
    ProjectPaths& list = state.user->value->projects->value;
    for (const std::filesystem::path& path : paths) {
      auto found = std::find_if(list.begin(), list.end(), [&](const auto& p) { return local::same_path(p, path); });
      if (found == list.end()) continue;
      removed.push_back(std::move(*found));
      // Fills the gap with the last entry instead of shifting the rest, so the order is not kept:
      // removing A from [A, B, C] leaves [C, B]. The test avoids moving the last entry onto itself
      // when it is the one removed.
      if (&*found != &list.back()) *found = std::move(list.back());
      list.pop_back();
    }
  }
  if (removed.empty()) return {};
  return manifest_event(event::ProjectManifest{event::ProjectManifest::Removed{std::move(removed)}}, parent);
}

// The manifest is readable again: what the daemon now counts as the active
// user's projects replaces the list.
TopicEvents manifest_repaired(const State& state, const daemon_client::Client& daemon, const ResourceId& parent) {
  std::lock_guard lock(state.user->mutex);
  if (state.user->value) {
    const ActiveUser& user = *state.user->value;
    // Asked before the list is locked, so other readers of the list do not wait for the daemon.
    auto entries = daemon.user.projects(user.rid);
    if (!entries.ok()) {
      log_failed("asking the daemon for the active user's projects", entries.error());
      return {};
    }
    ProjectPaths paths = collect_project_entries(std::move(entries).value());
    std::lock_guard list_lock(user.projects->mutex);
    user.projects->value = std::move(paths);
  }
  // Reached without an active user too: the repair is announced even when there is no list to
  // replace. Only a failed request suppresses it.
  return manifest_event(event::ProjectManifest{event::ProjectManifest::Repaired{}}, parent);
}

TopicEvents project_manifest(const State& state, const daemon_client::Client& daemon, const update::ProjectManifest& change,
                             const ResourceId& parent) {
  using M = update::ProjectManifest;
  return std::visit(
      [&](const auto& v) -> TopicEvents {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, M::Added>) {
          return projects_added(state, daemon, v.value, parent);
        } else if constexpr (std::is_same_v<V, M::Removed>) {
          return projects_removed(state, v.value, parent);
        } else if constexpr (std::is_same_v<V, M::Repaired>) {
          return manifest_repaired(state, daemon, parent);
        } else {
          // The project list stays as it was while the manifest cannot be read; a later Repaired
          // change replaces it.
          return manifest_event(event::ProjectManifest{event::ProjectManifest::Corrupted{}}, parent);
        }
      },
      change.value);
}

TopicEvents local_config(const State& state, const daemon_client::Client& daemon, const update::LocalConfig& change,
                         const ResourceId& parent) {
  using L = update::LocalConfig;
  return std::visit(
      [&](const auto& v) -> TopicEvents {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, L::Ok>) {
          // This change brings the configuration with it, so the daemon need not be asked for it.
          return handle_local_config_update(state, daemon, parent, v.value);
        } else if constexpr (std::is_same_v<V, L::Updated>) {
          // Here the configuration is fetched from the daemon. Two failures are told apart: the
          // request itself may fail, or it may succeed and report that the daemon could not load
          // the file. Either way the present user stays signed in.
          auto config = daemon.state.local_config();
          if (!config.ok()) {
            log_failed("asking the daemon for the local configuration", config.error());
            return {};
          }
          if (!config.value().ok()) {
            log_failed("reading the changed local configuration", describe(config.value().error()));
            return {};
          }
          return handle_local_config_update(state, daemon, parent, config.value().value());
        } else {
          // The remaining changes offer no configuration that could name a user, so the active one
          // is signed out.
          return signed_out(state, parent);
        }
      },
      change.value);
}

TopicEvents project_update(const State& state, const Update& update, const UpdateKind::Project& project) {
  // Runs before the check for a project id, so waiters are also served by updates that are not
  // forwarded.
  state.dispatch_to_waiters(update);
  if (!project.project) {
    platform::log_info("a project update without a project id has no topic and is not forwarded: " +
                       project.path.string());
    return {};
  }
  return one(event::project_topic(*project.project), EventKind{EventKind::Project{project.update}}, update.id);
}

}  // namespace

// Compares the configured user with the active one. With A active, a configuration naming A does
// nothing, one naming B makes two requests and then replaces A, and one naming nobody signs A out.
// It takes the user lock itself, so `local_config` calls it without holding that lock.
TopicEvents handle_local_config_update(const State& state, const daemon_client::Client& daemon, const ResourceId& parent,
                                       const Config& config) {
  std::lock_guard lock(state.user->mutex);
  std::optional<ActiveUser>& user = state.user->value;
  if (!config.user) {
    if (!user) return {};
    user.reset();
    return user_event(std::nullopt, parent);
  }
  const ResourceId& rid = *config.user;
  // An unchanged user keeps the project list already built, and no request is made.
  if (user && user->rid == rid) return {};
  // Both answers are in before anything changes, so that a failed request
  // leaves the previous user in place; `user` stays locked throughout.
  auto entries = daemon.user.projects(rid);
  if (!entries.ok()) {
    log_failed("asking the daemon for the signed-in user's projects", entries.error());
    return {};
  }
  auto record = daemon.user.info(rid);
  if (!record.ok()) {
    log_failed("asking the daemon for the signed-in user", record.error());
    return {};
  }
  // The request succeeded but found no record, which counts as a failure: the previous user
  // remains.
  if (!record.value()) {
    log_failed("signing in " + to_string(rid), "the daemon knows no such user");
    return {};
  }
  // Replaces the user and the project list together, so the old user's projects never appear under
  // the new id.
  user = make_active_user(rid, collect_project_entries(std::move(entries).value()));
  return user_event(std::move(*record.value()), parent);
}

TopicEvents handle_daemon_update(const State& state, const daemon_client::Client& daemon, const Update& update) {
  if (const auto* project = std::get_if<UpdateKind::Project>(&update.kind.value)) {
    return project_update(state, update, *project);
  }
  // An update that is not a project's must be an application's; `std::get` throws if it is
  // neither.
  const update::App& app = std::get<UpdateKind::App>(update.kind.value).value;
  return std::visit(
      [&](const auto& v) -> TopicEvents {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, update::App::UserManifest>) {
          return user_manifest(state, v.value, update.id);
        } else if constexpr (std::is_same_v<V, update::App::ProjectManifest>) {
          return project_manifest(state, daemon, v.value, update.id);
        } else {
          return local_config(state, daemon, v.value, update.id);
        }
      },
      app.value);
}

}  // namespace zarp::desktop
