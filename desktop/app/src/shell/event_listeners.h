// The front end's event listeners as the shell knows them: which event names
// the page listens to, each listener under the id that "plugin:event|listen"
// answered. The page keeps the callbacks; the shell keeps the names, so that
// an emission nobody listens to is not sent to the page at all, and a
// listener's id can be taken back with "plugin:event|unlisten".
//
// A page that goes away takes its listeners with it: the window clears the
// registry when a new page is loaded.
//
// Threads: every member is thread-safe (one mutex). Nothing fails.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zarp::desktop::shell {

class EventListeners {
 public:
  // Registers a listener of `event`; returns its id (never 0).
  uint64_t listen(std::string_view event);
  // Removes the listener `id` of `event`; false when there was none.
  bool unlisten(std::string_view event, uint64_t id);
  // True when at least one listener of `event` is registered.
  bool listened(std::string_view event) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::string> by_id_;
  std::map<std::string, size_t, std::less<>> counts_;
};

// Event names are made of ASCII letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view event);

}  // namespace zarp::desktop::shell
