// The desktop's own shared state: who the active user is, with the folders
// of that user's projects, and the waiters that commands leave for a project
// update of the daemon. Everything else about users and projects the desktop
// asks the daemon for when it needs it.
//
// `State` is a pair of shared handles: every copy sees the same members. Each
// member has its own mutex, and the active user's `projects` list a third
// one with a handle of its own, so that a holder can keep and lock the list
// without the `user` lock. Lock order: `user` before `projects`;
// `update_waiters` alone, and never held while a waiter's action runs, so an
// action may register a new waiter. Predicates run under that lock and must
// neither block nor lock `update_waiters`.
//
// `user` changes only through the update listener and the start-up
// construction; commands read it and append waiters. A waiter stays until
// its predicate matches an update, until the command that left it takes it
// back (remove_waiter), or, when it has a deadline, until the first
// registration or dispatch after that deadline drops it unrun.
//
// Thread-safe as described; nothing here fails (a waiter's action that throws
// BrokenInvariant ends the handling of that update on the listener thread;
// the remaining taken waiters are then dropped unrun).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/src/project/identifiers.h"
#include "local/project_daemon/src/state/reply.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::desktop {

using ProjectPaths = std::vector<std::filesystem::path>;

// A list with its own lock, held through a shared handle.
template <class T>
struct Locked {
  std::mutex mutex;
  T value{};
};

struct ActiveUser {
  // Absolute folders of the user's projects; the order carries no meaning.
  std::shared_ptr<Locked<ProjectPaths>> projects = std::make_shared<Locked<ProjectPaths>>();
  ResourceId rid;
};

struct UpdateWaiter {
  // True for the update the waiter was left for; asked any number of times,
  // on the listener thread, under the waiters' lock.
  std::function<bool(const Update&)> predicate;
  // The work left for that update: run once, on the listener thread.
  std::function<void(const Update&)> action;
  // When set, the waiter is dropped unrun once this time has passed.
  std::optional<std::chrono::steady_clock::time_point> expires;
  // Set by register_waiter: the handle for remove_waiter.
  uint64_t id = 0;
};

struct State {
  std::shared_ptr<Locked<std::optional<ActiveUser>>> user;
  std::shared_ptr<Locked<std::vector<UpdateWaiter>>> update_waiters;

  // No active user, no waiters.
  static State create();

  // The active user's id, or none.
  std::optional<ResourceId> active_user() const;
  // Appends `waiter` under the waiters' lock (dropping the expired ones) and
  // returns its id, unique within the program run.
  uint64_t register_waiter(UpdateWaiter waiter) const;
  // Takes the waiter with that id out unrun; false when it is no longer
  // there (it ran, expired or was removed).
  bool remove_waiter(uint64_t id) const;
  // Takes out, under the lock, every waiter whose predicate accepts `update`
  // (the others keep their order; expired ones are dropped unasked), then runs the taken ones' actions in their
  // former order without the lock. Returns how many ran.
  size_t dispatch_to_waiters(const Update& update) const;
};

// A user's active state from the daemon's answer: `rid` and a fresh project
// list of the given paths.
ActiveUser make_active_user(const ResourceId& rid, ProjectPaths projects);

// The paths of (path, project data) pairs, in the same order.
ProjectPaths collect_project_entries(std::vector<ProjectEntry> entries);

// The pairs of the projects that `user` may use, in the same order: those
// whose settings loaded and whose permissions give the user at least one of
// read, write and execute.
std::vector<ProjectEntry> collect_project_states(std::vector<ProjectEntry> entries, const ResourceId& user);

// Whether `data`'s settings loaded and grant `user` a right.
bool user_may_use(const ProjectData& data, const ResourceId& user);

}  // namespace zarp::desktop
