// The in-process harness of the headless shell: a HeadlessShell with the
// set-up tests' in-memory key-value store, scripted dialogs and the emission recorder;
// `setup()` runs the set-up hook (by default one that places an empty desktop
// State), `invoke` sends one call and waits for its answer, `events()` and
// `channel(n)` show what reached the front end. Probe handlers go into
// `handlers()` before the calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/commands/dispatch.h"
#include "desktop/app/src/shell/headless.h"
#include "desktop/app/tests/setup_fakes.h"

namespace zarp::desktop::testing {

// An answer as text: "resolve <json>" or "reject <json>".
inline std::string answer_text(const shell::CommandReply& reply) {
  return reply ? "resolve " + reply.value() : "reject " + json::to_compact(reply.error());
}

// How a harness differs from the default one: where its daemon client asks
// (by default nowhere: a request fails at once), its recycle bin and its
// opener.
struct HarnessOptions {
  shell::RuntimeOptions runtime;
  daemon_client::ClientOptions daemon = [] {
    daemon_client::ClientOptions o;
    o.endpoint = "tcp://127.0.0.1:1";
    o.recv_timeout = 100;
    return o;
  }();
  std::shared_ptr<shell::Trash> trash;
  std::shared_ptr<shell::Opener> opener;
};

class Harness {
 public:
  explicit Harness(shell::RuntimeOptions runtime = {}) : Harness(HarnessOptions{runtime}) {}
  explicit Harness(HarnessOptions harness) : dialogs_(std::make_shared<shell::ScriptedDialogs>()) {
    shell::HeadlessOptions options;
    options.facilities.store = std::make_shared<MemoryStore>();
    options.facilities.dialogs = dialogs_;
    options.facilities.trash = std::move(harness.trash);
    options.facilities.opener = std::move(harness.opener);
    options.runtime = harness.runtime;
    options.daemon = std::move(harness.daemon);
    headless_ = std::make_unique<shell::HeadlessShell>(std::move(options));
  }

  shell::Application& app() { return headless_->app(); }
  commands::HandlerTable& handlers() { return app().handlers(); }
  shell::ScriptedDialogs& dialogs() { return *dialogs_; }

  // Runs `hook`, or the fake set-up that places an empty State.
  Result<void, std::string> setup(shell::SetupHook hook = {}) {
    if (!hook)
      hook = [](shell::Application& app) -> Result<void, std::string> {
        app.managed().manage(State::create());
        return {};
      };
    headless_->shell().set_setup_hook(std::move(hook));
    return headless_->shell().start();
  }

  // Sends one call; the future gets its answer.
  std::future<std::string> send(std::string name, shell::InvocationArgs args, std::string window = "main",
                                std::string origin = std::string(shell::kLocalOrigin)) {
    auto answer = std::make_shared<std::promise<std::string>>();
    auto got = answer->get_future();
    shell::Invocation inv;
    inv.name = std::move(name);
    inv.arguments = std::move(args);
    inv.window = std::move(window);
    inv.origin = std::move(origin);
    inv.reply = shell::Reply([answer](shell::CommandReply r) { answer->set_value(answer_text(r)); });
    inv.channels = [this](const json::Value& ref) { return make_channel(ref); };
    headless_->shell().invoke(std::move(inv));
    return got;
  }
  // Sends one call and waits for its answer ("no answer" after 10 s).
  std::string invoke(std::string name, shell::InvocationArgs args, std::string window = "main") {
    auto got = send(std::move(name), std::move(args), std::move(window));
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    return got.get();
  }
  // As invoke, from a page of `origin`.
  std::string invoke_from(std::string name, shell::InvocationArgs args, std::string window, std::string origin) {
    auto got = send(std::move(name), std::move(args), std::move(window), std::move(origin));
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "no answer";
    return got.get();
  }
  // The arguments as JSON text.
  std::string invoke_json(std::string name, std::string_view args_json, std::string window = "main") {
    return invoke(std::move(name), json::parse(args_json).value(), std::move(window));
  }

  std::vector<shell::RecordedEmission> events() { return headless_->recorder()->emissions(); }
  // The messages sent on channel n, in send order.
  std::vector<std::string> channel(uint64_t n) {
    std::lock_guard lock(mutex_);
    return channels_[n];
  }

  Result<shell::FrontEndChannel, std::string> make_channel(const json::Value& ref) {
    uint64_t n = ZARP_TRY(shell::read_channel_reference(ref));
    return shell::FrontEndChannel(n, [this, n](std::string_view message) -> Result<void, std::string> {
      std::lock_guard lock(mutex_);
      if (closed_.contains(n)) return Err{std::string("the channel is closed")};
      channels_[n].emplace_back(message);
      return {};
    });
  }
  // From now on a send on channel n fails, as when the page has gone.
  void close_channel(uint64_t n) {
    std::lock_guard lock(mutex_);
    closed_.insert(n);
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::vector<std::string>> channels_;
  std::set<uint64_t> closed_;
  std::shared_ptr<shell::ScriptedDialogs> dialogs_;
  std::unique_ptr<shell::HeadlessShell> headless_;  // last: its runtime stops first
};

}  // namespace zarp::desktop::testing
