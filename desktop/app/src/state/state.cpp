#include "desktop/app/src/state/state.h"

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

void State::register_waiter(UpdateWaiter waiter) const {
  std::lock_guard lock(update_waiters->mutex);
  update_waiters->value.push_back(std::move(waiter));
}

size_t State::dispatch_to_waiters(const Update& update) const {
  std::vector<UpdateWaiter> taken;
  {
    std::lock_guard lock(update_waiters->mutex);
    std::vector<UpdateWaiter>& waiters = update_waiters->value;
    std::vector<UpdateWaiter> staying;
    for (UpdateWaiter& w : waiters) {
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
  return taken.size();
}

ActiveUser make_active_user(const ResourceId& rid, ProjectPaths projects) {
  ActiveUser user;
  user.rid = rid;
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
