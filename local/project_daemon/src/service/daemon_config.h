// The project daemon's configuration: where the three application files
// lie, the port its update publisher binds on 127.0.0.1, and whether its
// file-system event handlers write project records themselves.
//
// Built once at start-up from the local store's configuration folder
// (${XDG_CONFIG_HOME:-$HOME/.config}/zarp-local) and never changed after.
// Plain values; the functions read only the environment; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/state/endpoints.h"
#include "local/src/common/io_error.h"
#include "platform/src/result.h"

namespace zarp::project_daemon {

struct DaemonConfig {
  std::filesystem::path user_manifest;     // "users.json"
  std::filesystem::path project_manifest;  // "project_manifest.json"
  std::filesystem::path local_config;      // "local_config.json"
  uint16_t update_port = kUpdatePort;
  // Whether the event handlers write project files and the project
  // manifest themselves to keep them in step with the disk.
  bool sync_records = true;
  bool operator==(const DaemonConfig&) const = default;
};

// The three file paths in the configuration folder, update_port 7048 and
// sync_records true. Fails with NotFound ("system settings directory not
// found") when the environment gives no absolute configuration folder; the
// first failing path ends the build.
Result<DaemonConfig, local::IoError> load_daemon_config();

// The configuration with its three paths in verbatim form (the form in which
// watcher events are compared with them); the rest unchanged.
DaemonConfig make_config_paths_verbatim(DaemonConfig config);

// The part of the configuration the file-system event handlers read.
EventConfig event_config(const DaemonConfig& config);

}  // namespace zarp::project_daemon
