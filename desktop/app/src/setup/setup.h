// The desktop program's set-up: what runs once, before the shell serves any
// command. It checks for an update, makes sure a project daemon answers on
// the loopback interface (launching `zarp-project-daemon` from our own folder
// when none does), builds the desktop `State` from the daemon's answers,
// places it, then starts the update listener and the search database.
//
// Every facility comes in through `SetupDeps`, so the window build, the
// headless build and the tests each put their own behind it; nothing here
// reads the environment or the managed state itself.
//
// Threads: `setup_app` runs on the thread the shell calls it on and blocks it
// throughout (the update check, each probe, the pauses, the daemon
// requests). It keeps nothing after it returns. A launched daemon is never
// waited for or stopped: it outlives the desktop. One that ends while the
// probes still run is reaped, so no zombie is left.
//
// Failures: `setup_app` returns the text of the first step that fails; a
// broken invariant of the update check is returned as its report. The update
// check itself never fails: every outcome is a log line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/app/src/setup/build_settings.h"
#include "desktop/app/src/shell/services.h"
#include "desktop/app/src/state/state.h"
#include "local/project_daemon/src/client/daemon_client.h"
#include "platform/src/result.h"

namespace zarp::desktop::setup {

inline constexpr std::string_view kDaemonProgram = "zarp-project-daemon";
inline constexpr int kDaemonProbesAfterLaunch = 51;  // 50 pauses of 100 ms between them
inline constexpr std::chrono::milliseconds kDaemonProbePause{100};
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout{10000};
inline constexpr std::string_view kUpdateChannelKey = "update_channel";

struct SetupDeps {
  shell::KeyValueStore& store;
  shell::Updater& updater;
  shell::SideProcess& side;
  UpdateCheckConfig update;
  std::function<bool()> probe;                           // daemon_is_running(...)
  std::function<void(std::chrono::milliseconds)> sleep;  // real sleep in production
  const daemon_client::Client& client;                   // local_config, user projects
  std::function<void(pid_t)> on_daemon_launched;         // may be empty
  std::function<void(State)> place_state;                // called before the listener starts
  std::function<Result<void, std::string>(State)> start_listener;     // starts the update listener
  std::function<Result<void, std::string>()> start_search_database;  // may be empty (nothing yet)
  // Registers the program's listener of "fs-updates" on the window "main";
  // may be empty (a build without windows).
  std::function<Result<void, std::string>()> listen_on_main_window;
};

// Runs the set-up steps in order: the update check (awaited); the daemon
// probe; when it answers false, the launch of kDaemonProgram and at most
// kDaemonProbesAfterLaunch probes with a pause after each failed one but the
// last; the desktop State (build_startup_state) handed to place_state; the
// listener started; the search database started; the listener of
// "fs-updates" registered on the window "main". Returns the failure text of
// the first step that fails: the side process's own texts ("failed to create
// `zarp-project-daemon` binary command", "failed to spawn sidecar"), "could
// not connect to project daemon", "called `Result::unwrap()` on an `Err`
// value: <the daemon request's error>", or the start functions' texts.
// REQUIRES: probe, sleep, place_state and start_listener are set.
Result<void, std::string> setup_app(SetupDeps& deps);

// The start-up update check: reads "update_channel" from `store` (absent,
// unreadable or unknown: "stable"; "none": no request), asks `updater` at
// the channel's URL below config.host (no request either when the host is
// empty or lies under ".invalid", as in a build without an update server)
// and, when an update is offered,
// downloads it and verifies its signature against config.public_key. A found
// update is only reported in the log: nothing is installed or run. Never
// fails; logs what it did.
void check_for_updates(shell::KeyValueStore& store, shell::Updater& updater, const UpdateCheckConfig& config);

// The check URL for a channel name ("stable" or "debug"); the placeholders
// in double braces are written literally, for the updater to fill in.
std::string update_check_url(std::string_view host, std::string_view channel);

}  // namespace zarp::desktop::setup
