// The fixture of the dispatch tests: the project of DaemonEventTest, the
// store's configuration folder in the test's own folder (XDG_CONFIG_HOME),
// the three application files configured there, a watcher client whose
// commands the test reads, and short helpers to send events and name the
// updates they give.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "local/project_daemon/src/event/process_event.h"
#include "local/project_daemon/src/load/resource_loaders.h"
#include "local/project_daemon/src/load/update_constructors.h"
#include "local/project_daemon/tests/event_fixture.h"
#include "platform/src/channel.h"

namespace zarp::testing {

namespace ev = fs_daemon::event;
namespace sr = fs_daemon::static_resource;
namespace rs = fs_daemon::resource;
namespace ek = fs_daemon::event_kind;

// The variant name of a project update's payload, with the name of the
// nested change where there is one: "Properties.Modified",
// "Subgraph.Inserted", "Asset.FileRemoved", "AssetFile.Created", ...
inline std::string project_update_name(const Update& u) {
  // A null `kind` means the update is not a project one and must be an application update. The
  // `std::get` below throws `std::bad_variant_access` if it is neither, so a test with an
  // unexpected kind fails rather than getting a made-up name.
  const auto* kind = std::get_if<UpdateKind::Project>(&u.kind.value);
  if (kind == nullptr) {
    const auto& app = std::get<UpdateKind::App>(u.kind.value).value;
    return std::visit(
        [](const auto& arm) {
          return std::string(arm.name) + "." +
                 std::visit([](const auto& c) { return std::string(c.name); }, arm.value.value);
        },
        app.value);
  }
  return std::visit(
      [](const auto& arm) -> std::string {
        using A = std::decay_t<decltype(arm)>;
        std::string name(A::name);
        // The branches are picked at compile time by the members an arm has: a nested variant in
        // `value`, then one in `update`, else the arm's name alone. A new kind of arm that nests
        // its change under another member name would compile and silently lose its second half.
        if constexpr (requires { arm.value.value; })
          return name + "." + std::visit([](const auto& c) { return std::string(c.name); }, arm.value.value);
        else if constexpr (requires { arm.update.value; })
          return name + "." + std::visit([](const auto& c) { return std::string(c.name); }, arm.update.value);
        else
          return name;
      },
      kind->update.value);
}

// Keeps the order of the updates and their repeats, so comparing the result with a list also
// checks the order of publication.
inline std::vector<std::string> update_names(const std::vector<Update>& updates) {
  std::vector<std::string> names;
  for (const auto& u : updates) names.push_back(project_update_name(u));
  return names;
}

// True only for the `not_loaded()` error. A resource that failed in another way gives false, and
// the error is read only after `ok()` is ruled out.
template <class T>
bool held_missing(const DataResource<T>& r) {
  return !r.ok() && r.error() == not_loaded();
}

// Only for project updates: an application update makes `std::get` throw. An empty result means
// that the update itself names no project.
inline std::optional<ResourceId> update_project_id(const Update& u) {
  return std::get<UpdateKind::Project>(u.kind.value).project;
}

// `send` runs an event through `process_event` on the state and configuration that the fixture
// holds. Commands sent through `watcher_` wait in the channel until `take_commands` drains it, so
// a test that checks one event's commands drains earlier ones first.
class DispatchTest : public DaemonEventTest {
 protected:
  void SetUp() override {
    DaemonEventTest::SetUp();
    // Copied into a string before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    if (const char* old = getenv("XDG_CONFIG_HOME")) saved_home_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    store_ = dir_ / "config" / "zarp-local";
    fs::create_directories(store_);
    // The three paths are only set here and just their folder is made; this set-up writes none of
    // the files.
    config_.user_manifest = store_ / "users.json";
    config_.project_manifest = store_ / "project_manifest.json";
    config_.local_config = store_ / "local_config.json";
    auto [sender, receiver] = platform::channel<fs_daemon::WatcherCommand>();
    watcher_.emplace(std::move(sender));
    commands_.emplace(std::move(receiver));
  }
  void TearDown() override {
    // The environment outlives the test in its process, so the old value is put back. A variable
    // that was unset is unset again, while one that was set but empty becomes empty.
    saved_home_ ? ::setenv("XDG_CONFIG_HOME", saved_home_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    DaemonEventTest::TearDown();
  }

  // Made anew for each `send`, so a test that resets `watcher_` gets a null watcher from its next
  // event on.
  project_daemon::EventContext dispatch_context() {
    return project_daemon::EventContext{state_, config_, watcher_ ? &*watcher_ : nullptr};
  }

  std::vector<Update> send(fs_daemon::EventKind kind, std::vector<fs::path> paths) {
    auto ctx = dispatch_context();
    return project_daemon::process_event(ctx, make_event(std::move(kind), std::move(paths)));
  }

  // The watcher commands sent since the last call: "UnwatchAll",
  // "Watch /x", "Unwatch /x".
  std::vector<std::string> take_commands() {
    std::vector<std::string> out;
    // Stops at the first receive that yields nothing instead of waiting, so a second call in a row
    // returns an empty list.
    while (true) {
      auto command = commands_->try_recv();
      if (!command.ok()) break;
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, fs_daemon::watcher_command::Watch>)
              out.push_back("Watch " + c.path.string());
            else if constexpr (std::is_same_v<C, fs_daemon::watcher_command::Unwatch>)
              out.push_back("Unwatch " + c.path.string());
            else if constexpr (std::is_same_v<C, fs_daemon::watcher_command::UnwatchAll>)
              out.push_back("UnwatchAll");
            else
              out.push_back("FinalPath");
          },
          command.value());
    }
    return out;
  }

  fs::path store_;
  std::optional<fs_daemon::WatcherClient> watcher_;
  // The receiving end of the channel whose sender `watcher_` took; both are optional because
  // `SetUp` makes the channel.
  std::optional<platform::Receiver<fs_daemon::WatcherCommand>> commands_;

 private:
  std::optional<std::string> saved_home_;
};

}  // namespace zarp::testing
