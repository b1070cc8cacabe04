// The harness of the convergence table (convergence_table_test.cpp): a
// daemon of its own for each row (the real watcher, the main loop, the query
// socket and the update socket on free ports), the operations a row runs,
// the updates it collects and its comparison with a fresh load. The harness
// compiles apart from the operations and the test, which would near the
// compile-time limit as one unit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "local/project_daemon/src/server/main_loop.h"
#include "local/project_daemon/src/service/publisher.h"
#include "local/project_daemon/src/service/query_actor.h"
#include "local/project_daemon/tests/convergence_rows.h"
#include "local/project_daemon/tests/transport_fixture.h"
#include "platform/src/file.h"
#include "platform/src/thread.h"
#include "platform/tests/temp_dir.h"

namespace zarp::project_daemon::convergence {

namespace fs = std::filesystem;

// Whether `wanted` are, in order, prefixes of names among `names`.
bool names_include(const std::vector<std::string>& names, const std::vector<std::string>& wanted);

class ConvergenceTableTest : public zarp::testing::TempDirTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override;

  static void make_project(const fs::path& folder);

  void TearDown() override;

  static void write_file(const fs::path& path, const std::string& text);

  void run(const std::string& line);

  static void replace_by_rename(const fs::path& folder, const std::string& which);

  // The names that "set-name" gave, by folder, where `mv` took them: a
  // folder renamed is named after its new name again.
  void follow_hand_names(const fs::path& from, const fs::path& to);

  // The manifest's entries as written ("REL:x" is the relative path "x").
  std::string manifest_text(const Row& row);

  void start(const Row& row);

  // A subscriber known to be connected (a PUB socket drops what it sends
  // before that): probes are published until one arrives.
  void subscribe();

  void stop();

  // Every update published until the `wanted` names were seen and then
  // nothing came for `quiet` (at most 30 s): its name and the project
  // folder it names (empty for application updates).
  std::vector<std::pair<std::string, std::string>> collect_until_quiet(const std::vector<std::string>& wanted,
                                                                       std::chrono::milliseconds quiet);

  std::string ask(const Query& query);

  static std::string reply_text(const DaemonState& state, const Query& query);

  // The daemon's replies equal those of a state loaded afresh from the disk.
  void expect_replies_of_a_fresh_load(const std::string& where);

  // The records on disk are what the operations made one at a time would
  // have written: every container of a fresh load with records stores its
  // folder's name (or the name "set-name" gave it) and lists every regular
  // file of its folder, and no temporary file of a write is left in a
  // ".zarp" folder.
  void expect_complete_records(const std::string& where);

  // What a subscriber that applies every published update holds of each
  // project's tree (by project folder): the container id at each graph
  // path. Applying an update checks that it inserts no id held at another
  // place, as a subscriber's index of unique ids requires.
  using HeldIds = std::map<std::string, std::optional<ResourceId>>;
  void seed_mirror();
  void mirror_update(const Update& update);
  // The mirror holds what the daemon answers.
  void expect_mirror_of_the_state(const std::string& where);
  std::string ask_graph(const fs::path& project);

  std::map<std::string, HeldIds> mirror_;
  bool mirrored_ = false;
  EventConfig files_;
  bool trace_ = false;
  std::map<std::string, ResourceId> remembered_;
  std::map<std::string, zarp::Asset> remembered_assets_;
  std::map<fs::path, std::string> named_by_hand_;
  std::vector<std::string> fresh_paths_;
  std::optional<Publisher> publisher_;
  std::optional<testing::TestClient> client_;
  std::optional<testing::TestClient> subscriber_;
  std::optional<QueryActorStop> actor_stop_;
  std::optional<platform::NamedThread> actor_thread_;
  std::optional<platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)>> disk_full_;
  std::atomic<bool> stopping_{false};
  const Row* row_ = nullptr;  // the row being run (a restart starts it again)
  std::optional<Daemon> daemon_;
  std::thread forwarder_;
  std::thread loop_;

 private:
  std::optional<std::string> saved_home_;
};


}  // namespace zarp::project_daemon::convergence
