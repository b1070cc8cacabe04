#include "local/project_daemon/src/server/startup_load.h"

#include "local/project_daemon/src/load/project_loading.h"
#include "local/src/common/json_file.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "platform/src/log.h"

namespace zarp::project_daemon {

namespace {

std::optional<IoSerde>* startup_triage_slot(FirstReportTriage& triage, const EventConfig& files,
                                            const std::filesystem::path& path) {
  if (path == files.user_manifest) return &triage.user_manifest;
  if (path == files.project_manifest) return &triage.project_manifest;
  if (path == files.local_config) return &triage.local_config;
  return nullptr;
}

void startup_triage_watch_error(FirstReportTriage& triage, const EventConfig& files,
                                const platform::notify::NotifyError& error) {
  namespace notify = platform::notify;
  std::optional<IoSerde>* slot =
      error.paths.size() == 1 ? startup_triage_slot(triage, files, error.paths.front()) : nullptr;
  if (slot == nullptr) {
    // A project root: a missing one is loaded as absent and watched once it
    // exists; one that could not be watched (the kernel's watch limit) is
    // loaded, but its changes may go unseen.
    const bool missing = std::holds_alternative<notify::PathNotFound>(error.kind) ||
                         (std::holds_alternative<notify::Io>(error.kind) &&
                          std::get<notify::Io>(error.kind).kind == ErrorKind::NotFound);
    if (!missing) platform::log_warn("project folder not fully watched, changes may go unseen: " + notify::describe(error));
    return;
  }
  if (const auto* io = std::get_if<notify::Io>(&error.kind)) {
    *slot = IoSerde::io(io->kind);
  } else if (std::holds_alternative<notify::PathNotFound>(error.kind)) {
    *slot = IoSerde::io(ErrorKind::NotFound);
  } else {
    // The file exists but cannot be followed (no watch left, or an error
    // the notifier could not classify): read it now so that the state is
    // right at start, and say that later changes may go unseen.
    platform::log_warn("application file is not watched, later changes are not seen: " + notify::describe(error));
  }
}

}  // namespace

FirstReportTriage triage_first_report(const EventConfig& files, const fs_daemon::WatcherMessage& first_report) {
  FirstReportTriage triage;
  const auto* errors = std::get_if<fs_daemon::watcher_message::Err>(&first_report);
  if (errors == nullptr) return triage;  // an event batch: nothing failed to be watched
  for (const fs_daemon::WatcherError& error : errors->errors) {
    if (const auto* watch = std::get_if<fs_daemon::watcher_error::Watch>(&error)) {
      startup_triage_watch_error(triage, files, watch->error);
    } else {
      const auto& processing = std::get<fs_daemon::watcher_error::Processing>(error);
      platform::log_warn("dropped a processing error of the watcher's first report: " +
                         fs_daemon::describe(processing.kind));
    }
  }
  return triage;
}

DaemonState load_daemon_state(const EventConfig& files, const FirstReportTriage& triage) {
  DaemonState state;
  const StartupLoad starting;
  // Writes cut by a crash left their temporary files: gone once they are old.
  (void)local::remove_stale_temporaries(files.user_manifest.parent_path(), leftover_temporary_age());
  if (files.project_manifest.parent_path() != files.user_manifest.parent_path())
    (void)local::remove_stale_temporaries(files.project_manifest.parent_path(), leftover_temporary_age());
  state.user_manifest = triage.user_manifest ? UserManifestResource(Err{*triage.user_manifest})
                                             : load_user_manifest(files.user_manifest);
  state.project_manifest = triage.project_manifest ? ProjectManifestResource(Err{*triage.project_manifest})
                                                   : load_project_manifest(files.project_manifest);
  state.local_config = triage.local_config ? LocalConfigResource(Err{*triage.local_config})
                                           : load_local_config(files.local_config);
  if (state.project_manifest.ok()) {
    for (const std::filesystem::path& project : registered_project_folders(state.project_manifest.value())) {
      // Inserting a project cannot fail; its load failures stay in its state.
      (void)reduce(state, StateAction{StateAction::InsertProject{load_project_state(project)}});
    }
  }
  return state;
}

}  // namespace zarp::project_daemon
