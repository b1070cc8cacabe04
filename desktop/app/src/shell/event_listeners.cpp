/*
 * Keeps two indexes under one mutex: ids to event names, and event names to how many ids they
 * have. `listen` and `unlisten` change both together, so `listened` needs one lookup by name.
 */
#include "desktop/app/src/shell/event_listeners.h"

#include <algorithm>

namespace zarp::desktop::shell {

uint64_t EventListeners::listen(std::string_view event) {
  std::lock_guard lock(mutex_);
  uint64_t id = next_++;
  by_id_.emplace(id, std::string(event));
  auto count = counts_.find(event);
  if (count == counts_.end()) count = counts_.emplace(std::string(event), 0).first;
  ++count->second;
  return id;
}

bool EventListeners::unlisten(std::string_view event, uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = by_id_.find(id);
  if (found == by_id_.end() || found->second != event) return false;
  // Present because the id was: `listen` counts each id it stores. Erasing at 0 lets `listened`
  // test mere presence.
  auto count = counts_.find(event);
  if (--count->second == 0) counts_.erase(count);
  by_id_.erase(found);
  return true;
}

bool EventListeners::listened(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return counts_.find(event) != counts_.end();
}

void EventListeners::clear() {
  std::lock_guard lock(mutex_);
  // `next_` is kept, so an id from before the clear cannot remove a later listener.
  by_id_.clear();
  counts_.clear();
}

bool valid_event_name(std::string_view event) {
  return !event.empty() && std::all_of(event.begin(), event.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

}  // namespace zarp::desktop::shell
