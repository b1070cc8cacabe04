/*
 * Builds the configuration and derives the event handlers' part from it. Paths pass through
 * event_config as they are, so verbatim ones need make_config_paths_verbatim called first.
 */
#include "local/project_daemon/src/service/daemon_config.h"

#include <utility>

#include "local/project_daemon/src/state/verbatim_path.h"
#include "local/src/common/layout.h"

namespace zarp::project_daemon {

Result<DaemonConfig, local::IoError> load_daemon_config() {
  // Port and sync flag keep their member defaults; a failed lookup below returns before config
  // does.
  DaemonConfig config;
  config.user_manifest = ZARP_TRY(local::users_file_path());
  config.project_manifest = ZARP_TRY(local::project_manifest_path());
  config.local_config = ZARP_TRY(local::local_config_path());
  return config;
}

DaemonConfig make_config_paths_verbatim(DaemonConfig config) {
  config.user_manifest = make_verbatim_path(std::move(config.user_manifest));
  config.project_manifest = make_verbatim_path(std::move(config.project_manifest));
  config.local_config = make_verbatim_path(std::move(config.local_config));
  return config;
}

EventConfig event_config(const DaemonConfig& config) {
  // Filled by position: swapping two paths would still compile.
  return EventConfig{config.user_manifest, config.project_manifest, config.local_config, config.sync_records};
}

}  // namespace zarp::project_daemon
