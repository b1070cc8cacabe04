#include "local/project_daemon/src/server/startup_load.h"

#include "local/project_daemon/src/load/project_loading.h"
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
  if (error.paths.size() != 1) return;
  std::optional<IoSerde>* slot = startup_triage_slot(triage, files, error.paths.front());
  if (slot == nullptr) return;  // a project root: the state records its own load result
  namespace notify = platform::notify;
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
