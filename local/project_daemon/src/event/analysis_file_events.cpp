// Placeholder until the analysis-file handlers land: the event is logged and
// changes nothing.
#include "local/project_daemon/src/event/analysis_file_events.h"

#include "platform/src/log.h"

namespace zarp::project_daemon {

std::vector<Update> handle_analysis_file_event(EventContext&, fs_daemon::Event) {
  platform::log_warn("analysis-file event not handled");
  return {};
}

}  // namespace zarp::project_daemon
