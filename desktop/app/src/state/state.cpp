/*
 * Keeps the active user and the list of update waiters behind shared, separately locked handles. A
 * waiter enters through register_waiter and leaves by matching an update in dispatch_to_waiters,
 * by remove_waiter, or by expiring, which is noticed only at the next registration or dispatch.
 * Actions run after the lock is released, so they may register or remove waiters themselves.
 */
#include "desktop/app/src/state/state.h"

#include <atomic>

namespace zarp::desktop {

State State::create() {
  return State{std::make_shared<Locked<std::optional<ActiveUser>>>(),
               std::make_shared<Locked<std::vector<UpdateWaiter>>>()};
}

std::optional<ResourceId> State::active_user() const {
  std::lock_guard lock(user->mutex);
  if (!user->value) return std::nullopt;
  return user->value->rid;
}

namespace {

// A deadline equal to `now` already counts as passed; a waiter without one never expires.
bool expired(const UpdateWaiter& w, std::chrono::steady_clock::time_point now) { return w.expires && *w.expires <= now; }

}  // namespace

uint64_t State::register_waiter(UpdateWaiter waiter) const {
  // Shared by all State objects; the first id is 1, so the default 0 never names a registered
  // waiter.
  static std::atomic<uint64_t> last_id{0};
  waiter.id = ++last_id;
  const uint64_t id = waiter.id;
  std::vector<UpdateWaiter> dropped;  // released after the lock
  std::lock_guard lock(update_waiters->mutex);
  std::vector<UpdateWaiter>& waiters = update_waiters->value;
  const auto now = std::chrono::steady_clock::now();
  for (auto it = waiters.begin(); it != waiters.end();) {
    if (expired(*it, now)) {
      dropped.push_back(std::move(*it));
      it = waiters.erase(it);
    } else {
      ++it;
    }
  }
  waiters.push_back(std::move(waiter));
  return id;
}

bool State::remove_waiter(uint64_t id) const {
  // Declared before the lock and so destroyed after it: the waiter's captures are released with
  // the mutex free, and a destructor among them that touches the waiters does not deadlock.
  std::optional<UpdateWaiter> removed;
  std::lock_guard lock(update_waiters->mutex);
  std::vector<UpdateWaiter>& waiters = update_waiters->value;
  for (auto it = waiters.begin(); it != waiters.end(); ++it)
    if (it->id == id) {
      removed = std::move(*it);
      waiters.erase(it);
      return true;
    }
  return false;
}

size_t State::dispatch_to_waiters(const Update& update) const {
  std::vector<UpdateWaiter> taken;
  {
    std::lock_guard lock(update_waiters->mutex);
    std::vector<UpdateWaiter>& waiters = update_waiters->value;
    std::vector<UpdateWaiter> staying;
    const auto now = std::chrono::steady_clock::now();
    // With live waiters A, B, C and only B matching, `taken` becomes {B} and `staying` {A, C},
    // both in registration order.
    for (UpdateWaiter& w : waiters) {
      if (expired(w, now))
        continue;  // released with the old list, unrun
      if (w.predicate(update))
        taken.push_back(std::move(w));
      else
        staying.push_back(std::move(w));
    }
    waiters = std::move(staying);
  }
  for (UpdateWaiter& w : taken) {
    UpdateWaiter released = std::move(w);  // released as soon as its action has run
    released.action(update);
  }
  // Moving the waiters out left their elements in place, so the size is still the number of
  // actions run.
  return taken.size();
}

ActiveUser make_active_user(const ResourceId& rid, ProjectPaths projects) {
  ActiveUser user;
  user.rid = rid;
  // No lock is taken: the list was created with `user` just above and nobody else holds its handle
  // yet.
  user.projects->value = std::move(projects);
  return user;
}

ProjectPaths collect_project_entries(std::vector<ProjectEntry> entries) {
  ProjectPaths paths;
  paths.reserve(entries.size());
  for (ProjectEntry& e : entries) paths.push_back(std::move(e.first));
  return paths;
}

bool user_may_use(const ProjectData& data, const ResourceId& user) {
  if (!data.settings.ok()) return false;
  const PermissionsMap& permissions = data.settings.value().permissions;
  auto found = permissions.find(user);
  return found != permissions.end() && (found->second.read || found->second.write || found->second.execute);
}

std::vector<ProjectEntry> collect_project_states(std::vector<ProjectEntry> entries, const ResourceId& user) {
  std::vector<ProjectEntry> kept;
  for (ProjectEntry& e : entries) {
    if (user_may_use(e.second, user)) kept.push_back(std::move(e));
  }
  return kept;
}

}  // namespace zarp::desktop
