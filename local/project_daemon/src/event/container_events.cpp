// Placeholder until the container handlers land: the event is logged and
// changes nothing.
#include "local/project_daemon/src/event/container_events.h"

#include "platform/src/log.h"

namespace zarp::project_daemon {

std::vector<Update> handle_container_event(EventContext&, fs_daemon::Event) {
  platform::log_warn("container event not handled");
  return {};
}

}  // namespace zarp::project_daemon
