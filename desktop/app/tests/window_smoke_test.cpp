// The real window on a display server (an Xvfb the test starts itself): the
// page served with its policy, the bridge's calls through the core, events
// and channel messages back into the page, and navigation away refused.
// Skipped only when no display server can be started or opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>

#include "desktop/app/src/commands/dispatch.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "desktop/app/src/shell/app_config.h"
#include "desktop/app/src/shell/front_door.h"
#include "desktop/app/src/window/window.h"
#include "desktop/app/tests/setup_fakes.h"

namespace zarp::desktop {
namespace {

using namespace std::chrono_literals;
namespace cmd = commands::cmd;

const std::string kProject = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

// A display server of the test's own: Xvfb on a free display number, which
// it reports on a pipe once it accepts clients. Without Xvfb the display of
// the environment, if any, serves.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", nullptr};
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    std::string number;
    pollfd wait{ready[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && ::poll(&wait, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(ready[0]);
    if (pid_ > 0 && !number.empty()) {
      ::setenv("DISPLAY", (":" + number).c_str(), 1);
    } else {
      stop();
    }
  }
  ~VirtualDisplay() { stop(); }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

class WindowSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = new VirtualDisplay(); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!window::init_gtk()) GTEST_SKIP() << "no display server could be started or opened";
    shell::ApplicationConfig config;
    config.emitter = front_door_.emitter();
    config.facilities.dialogs = front_door_.dialogs();
    config.facilities.store = std::make_shared<testing::MemoryStore>();
    core_ = std::make_unique<shell::Shell>(std::move(config));
    daemon_client::ClientOptions no_daemon;
    no_daemon.endpoint = "tcp://127.0.0.1:1";
    no_daemon.recv_timeout = 100;
    shell::place_entry_values(core_->app(), no_daemon);

    auto& handlers = core_->app().handlers();
    shell::Application* app = &core_->app();
    // login proves its way through the dispatcher, and emits as the update
    // listener does (target "fs-updates"): one event listened to, one not.
    handlers.set<cmd::Login>([app](const std::string& email) {
      (void)app->emitter().emit_to(kUpdatesLabel, "zarp:project/" + kProject, R"(["unheard"])");
      (void)app->emitter().emit_to(kUpdatesLabel, "zarp:user", R"([{"email":")" + email + R"("}])");
      return shell::CommandReply("{\"dispatched\":\"login " + email + "\"}");
    });
    // The root "/later" waits until the test lets it go on.
    handlers.set<cmd::TriggerAnalysis>([this](cmd::Client&, State&, AnalyzerActionHolder&,
                                              const shell::FrontEndChannel& rx, const ResourceId&,
                                              const std::filesystem::path& root, DisableAnalysisAfter,
                                              shell::Application&) {
      if (root == "/later") {
        started_ = true;
        go_on_.wait();
      }
      for (int i = 0; i < 3; ++i)
        delivered_ += rx.send(R"({"Progress":{"completed":)" + std::to_string(i) + "}}").ok();
      return shell::resolve_null();
    });
    core_->set_setup_hook([](shell::Application& a) -> Result<void, std::string> {
      a.managed().manage(State::create());
      return {};
    });
    ASSERT_TRUE(core_->start().ok());

    front_door_.open(*core_, window::ui_assets(), shell::app_config().windows.front(), [] {});
    ASSERT_TRUE(window::run_gtk_until([&] { return front_door_.pages_loaded() >= 1; }, 60s))
        << "the start page did not load";
  }

  // The result of an async function body run in the page, as JSON text, or
  // "error: ..." / "no answer".
  std::string page(const std::string& body) {
    std::optional<std::string> got;
    front_door_.call_in_page(body, [&](Result<std::string, std::string> r) {
      got = r ? r.value() : "error: " + r.error();
    });
    window::run_gtk_until([&] { return got.has_value(); }, 20s);
    return got.value_or("no answer");
  }

  static VirtualDisplay* display_;
  std::promise<void> let_go_;
  std::shared_future<void> go_on_ = let_go_.get_future().share();
  std::atomic<bool> started_{false};
  std::atomic<int> delivered_{0};
  // The window goes first: nothing of the page outlives the core.
  std::unique_ptr<shell::Shell> core_;
  window::WindowFrontDoor front_door_;
};

VirtualDisplay* WindowSmoke::display_ = nullptr;

TEST_F(WindowSmoke, ServesRoutesAndRefuses) {
  EXPECT_EQ(front_door_.title(), "Zarp");
  EXPECT_EQ(front_door_.size(), std::make_pair(800, 600));
  // The icon built into the program: 32 x 32, four bytes a pixel.
  EXPECT_EQ(front_door_.icon_size(), std::make_pair(32, 32));
  EXPECT_EQ(front_door_.icon_pixels().size(), 4096u);
  EXPECT_EQ(front_door_.uri(), "zarp://localhost/index.html");
  // The page says plainly what it is and where the commands run.
  EXPECT_EQ(page("const t = document.body.textContent; return t.includes('only a placeholder') && "
                 "t.includes('zarp-desktop-headless') && !t.includes('built separately');"),
            "true");

  // Every page we serve carries the policy, and the page lives under it.
  EXPECT_EQ(page("const r = await fetch('/index.html'); return r.headers.get('Content-Security-Policy');"),
            "\"default-src 'self'\"");
  EXPECT_EQ(page("try { eval('1'); return 'eval ran'; } catch (e) { return e.name; }"), "\"EvalError\"");

  EXPECT_EQ(page("return await invoke('plugin:app|version');"), "\"0.11.11\"");
  EXPECT_EQ(page("try { await invoke('plugin:store|get', {key: 'k'}); return 'resolved'; }"
                 " catch (e) { return e; }"),
            "\"Command plugin:store|get not allowed by ACL\"");
  EXPECT_EQ(page("try { await invoke('plugin:shell|open', {path: '/'}); return 'resolved'; }"
                 " catch (e) { return e; }"),
            "\"plugin command not available in this build\"");

  // Bytes reach a command as bytes; a body that is not base64 is refused
  // with the text of the line protocol.
  EXPECT_EQ(page("try { await invoke('create_project', new Uint8Array([1, 2])); return 'resolved'; }"
                 " catch (e) { return e; }"),
            "\"invalid args `user` for command `create_project`: the arguments are raw bytes, not a JSON object\"");
  EXPECT_EQ(page("return await window.webkit.messageHandlers.zarp.postMessage("
                 "JSON.stringify({id: 0, cmd: 'target_os', args: {raw: 'a!'}}));"),
            R"({"err":"not a request: \"raw\" is not base64 text"})");
  // A message is read as the line protocol reads a request line: refused
  // with the parser's own text, and never parsed past the bound.
  auto not_read = [](const std::string& why) { return "{\"err\":" + json::to_compact(json::Value(why)) + "}"; };
  EXPECT_EQ(page(R"(return await window.webkit.messageHandlers.zarp.postMessage('{"id": 0, "cmd"');)"),
            not_read("not a request: " + json::parse(R"({"id": 0, "cmd")").error().text()));
  EXPECT_EQ(page("return await window.webkit.messageHandlers.zarp.postMessage('[1]');"),
            not_read("not a request: the line is not a JSON object"));
  EXPECT_EQ(page(R"(return await window.webkit.messageHandlers.zarp.postMessage('{"id": 0}');)"),
            not_read("not a request: \"cmd\" is not a string"));
  EXPECT_EQ(page("return await window.webkit.messageHandlers.zarp.postMessage("
                 "'{\"cmd\":\"target_os\",\"args\":{\"pad\":\"' + 'x'.repeat(64 * 1024 * 1024) + '\"}}');"),
            not_read(shell::too_long_text()));
  // Below the bound a large request is served, its answer sent once the
  // memory it took is given back.
  EXPECT_EQ(page("return await invoke('target_os', {pad: 'x'.repeat(2 * 1024 * 1024)});"), "\"linux\"");

  // An application command reaches the dispatcher; the event it emits
  // reaches the page's listener of that name, whatever its target.
  EXPECT_EQ(page(R"(
      const heard = [];
      const stop = await listen('zarp:user', e => heard.push([e.event, e.payload]));
      const reply = await invoke('login', {email: 'a@b.c'});
      for (let i = 0; i < 100 && heard.length === 0; ++i) await new Promise(r => setTimeout(r, 20));
      await stop();
      return {reply, heard};)"),
            R"({"reply":{"dispatched":"login a@b.c"},"heard":[["zarp:user",[{"email":"a@b.c"}]]]})");

  // Channel messages arrive in send order.
  EXPECT_EQ(page(R"(
      const channel = new Channel();
      const got = [];
      channel.onmessage = m => got.push(m.Progress.completed);
      await invoke('trigger_analysis',
                   {rx: channel, project: ')" + kProject + R"(', root: '/', disableAnalysisAfter: 'True'});
      for (let i = 0; i < 100 && got.length < 3; ++i) await new Promise(r => setTimeout(r, 20));
      return got;)"),
            "[0,1,2]");

  // Another origin is never loaded: the window stays on our page, which
  // still answers.
  const int refused = front_door_.navigations_refused();
  EXPECT_EQ(page("location.href = 'https://example.com/'; return 1;"), "1");
  EXPECT_TRUE(window::run_gtk_until([&] { return front_door_.navigations_refused() > refused; }, 10s));
  window::run_gtk_until([] { return false; }, 200ms);
  EXPECT_EQ(front_door_.uri(), "zarp://localhost/index.html");
  EXPECT_EQ(page("return await invoke('plugin:app|version');"), "\"0.11.11\"");
}

TEST_F(WindowSmoke, WhatWasMeantForAPageThatWentIsDropped) {
  // A command of the first page goes on while the page is replaced; its
  // channel's messages must not reach the new page, whose first channel has
  // the same number.
  EXPECT_EQ(page("invoke('trigger_analysis', {rx: new Channel(), project: '" + kProject +
                 "', root: '/later', disableAnalysisAfter: 'True'}); return 1;"),
            "1");
  ASSERT_TRUE(window::run_gtk_until([&] { return started_.load(); }, 10s));
  const int loaded = front_door_.pages_loaded();
  EXPECT_EQ(page("setTimeout(() => location.reload(), 0); return 1;"), "1");
  ASSERT_TRUE(window::run_gtk_until([&] { return front_door_.pages_loaded() > loaded; }, 20s));
  EXPECT_EQ(page("window.heard = []; window.kept = new Channel(); kept.onmessage = m => heard.push(m);"
                 " return kept.id;"),
            "1");
  let_go_.set_value();
  core_->app().runtime().wait_idle();
  window::run_gtk_until([] { return false; }, 300ms);
  EXPECT_EQ(delivered_.load(), 0);
  EXPECT_EQ(page("return heard;"), "[]");
  EXPECT_EQ(page("return await invoke('plugin:app|version');"), "\"0.11.11\"");
}

}  // namespace
}  // namespace zarp::desktop
