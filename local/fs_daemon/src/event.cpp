/*
 * Builds events by value: the path list starts empty, and add_path moves the event through,
 * appending one path.
 */
#include "local/fs_daemon/src/event.h"

namespace zarp::fs_daemon {

Event new_event(ResourceId fs_event_id, std::chrono::steady_clock::time_point time, EventKind kind) {
  return Event{ResourceId::new_v7(), event_parent::Fs{fs_event_id}, time, std::move(kind), {}};
}

Event add_path(Event event, std::filesystem::path path) {
  event.paths.push_back(std::move(path));
  return event;
}

}  // namespace zarp::fs_daemon
