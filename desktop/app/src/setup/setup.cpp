#include "desktop/app/src/setup/setup.h"

#include <optional>

#include "core/src/json/writer.h"
#include "desktop/app/src/state/startup_state.h"
#include "platform/src/invariant.h"
#include "platform/src/log.h"

namespace zarp::desktop::setup {

namespace {

// Probes until the daemon answers, reaping the launched process as soon as
// it is seen to have ended (it may have lost the port to a daemon started in
// the same moment, which then answers a later probe).
bool wait_for_launched_daemon(SetupDeps& deps, pid_t pid) {
  bool reaped = false;
  for (int probe = 1; probe <= kDaemonProbesAfterLaunch; ++probe) {
    if (deps.probe()) return true;
    if (!reaped && deps.side.reap_if_ended(pid)) {
      reaped = true;
      platform::log_warn("the launched project daemon (pid " + std::to_string(pid) + ") has ended");
    }
    if (probe < kDaemonProbesAfterLaunch) deps.sleep(kDaemonProbePause);
  }
  return false;
}

Result<void, std::string> make_daemon_answer(SetupDeps& deps) {
  if (deps.probe()) return {};
  const pid_t pid = ZARP_TRY(deps.side.spawn_beside_self(kDaemonProgram));
  platform::log_info("launched the project daemon, pid " + std::to_string(pid));
  if (deps.on_daemon_launched) deps.on_daemon_launched(pid);
  if (!wait_for_launched_daemon(deps, pid)) return Err{std::string("could not connect to project daemon")};
  // From here the daemon is on its own: its handle is let go, never waited
  // for and never stopped.
  return {};
}

}  // namespace

Result<void, std::string> setup_app(SetupDeps& deps) {
  ZARP_ASSERT(deps.probe && deps.sleep && deps.place_state && deps.start_listener);
  try {
    check_for_updates(deps.store, deps.updater, deps.update);
  } catch (const BrokenInvariant& e) {
    return Err{e.report()};
  }
  ZARP_TRY(make_daemon_answer(deps));
  auto state = build_startup_state(deps.client);
  if (!state.ok()) return Err{"called `Result::unwrap()` on an `Err` value: " + daemon_client::describe(state.error())};
  deps.place_state(state.value());
  ZARP_TRY(deps.start_listener(state.value()));
  if (deps.start_search_database) ZARP_TRY(deps.start_search_database());
  if (deps.listen_on_main_window) ZARP_TRY(deps.listen_on_main_window());
  return {};
}

std::string update_check_url(std::string_view host, std::string_view channel) {
  std::string url(host);
  url += "/check?system={{target}}&arch={{arch}}&version={{current_version}}&channel=";
  url += channel;
  return url;
}

namespace {

// The channel named by the store, "stable" where the store cannot say;
// nullopt for "none".
std::optional<std::string_view> channel_to_check(shell::KeyValueStore& store) {
  auto entry = store.get(kUpdateChannelKey);
  if (!entry.ok()) {
    platform::log_warn("update check: the settings store cannot be read (" + entry.error() +
                       "); checking the stable channel");
    return "stable";
  }
  if (!entry.value()) return "stable";
  const json::Value& value = *entry.value();
  if (const std::string* name = value.if_string()) {
    if (*name == "stable") return "stable";
    if (*name == "debug") return "debug";
    if (*name == "none") return std::nullopt;
  }
  platform::log_warn("update check: \"update_channel\" holds " + json::to_compact(value) +
                     ", which is no channel; checking the stable channel");
  return "stable";
}

// A build without an update server names none, or one under ".invalid",
// which never resolves: asking would only spend the time-out.
bool names_an_update_server(std::string_view host) {
  if (size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/:?#"));
  return !host.empty() && host != "invalid" && !host.ends_with(".invalid");
}

}  // namespace

void check_for_updates(shell::KeyValueStore& store, shell::Updater& updater, const UpdateCheckConfig& config) {
  const std::optional<std::string_view> channel = channel_to_check(store);
  if (!channel) {
    platform::log_info("update check: the update channel is \"none\"; not checking");
    return;
  }
  if (!names_an_update_server(config.host)) {
    platform::log_info("update check: the build names no update server (\"" + config.host + "\"); not checking");
    return;
  }
  const shell::UpdaterSettings settings{update_check_url(config.host, *channel), kUpdateCheckTimeout,
                                        config.public_key};
  auto offered = updater.check(settings);
  if (!offered.ok()) {
    platform::log_info("update check on the " + std::string(*channel) + " channel failed: " + offered.error());
    return;
  }
  if (!offered.value()) {
    platform::log_info("update check: no update on the " + std::string(*channel) + " channel");
    return;
  }
  const shell::AvailableUpdate& update = *offered.value();
  auto downloaded = updater.download_and_verify(settings, update);
  if (!downloaded.ok()) {
    platform::log_warn("update check: version " + update.version + " is offered, but its download failed: " +
                       downloaded.error() + "; nothing was installed");
    return;
  }
  platform::log_info("update check: version " + update.version + " is available (" +
                     std::to_string(downloaded.value()) +
                     " bytes downloaded, signature verified); it is not installed here: install it with the "
                     "system's package tools");
}

}  // namespace zarp::desktop::setup
