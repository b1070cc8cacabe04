// zarp-desktop-headless's set-up against a stub daemon on the real request
// port: the program is copied into a temporary folder beside a stub
// `zarp-project-daemon` script that records its launch and runs on, while
// the answers to the probes come from a request socket of this test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop/app/tests/listener_fakes.h"
#include "desktop/app/tests/listener_fixture.h"
#include "desktop/app/tests/program_process.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop {
namespace {

namespace fs = std::filesystem;

const std::string kIdProbe = R"({"Config":"Id"})";
const std::string kIdentity = "\"zarp local project daemon\"";

// The first line of a file that the stub writes, once it has written it.
std::string first_line_when_written(const fs::path& p) {
  std::string line;
  const bool written = zarp::testing::wait_until([&] {
    std::ifstream in(p);
    return std::getline(in, line) && in;
  });
  return written ? line : "<not written>";
}

// A stub that records its pid and then, as a daemon does, runs on.
void write_script(const fs::path& p, const std::string& marker) {
  std::ofstream(p) << "#!/bin/sh\necho $$ > '" << marker << "'\nexec sleep 60\n";
  fs::permissions(p, fs::perms::owner_all);
}

struct ProgramFolder {
  fs::path root = fs::temp_directory_path() / ("zarp-headless-" + std::to_string(getpid()));
  fs::path program = root / "bin" / "zarp-desktop-headless";
  fs::path launched = root / "launched";
  fs::path decoy_launched = root / "decoy-launched";
  ProgramFolder() {
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "path");
    fs::copy_file(ZARP_HEADLESS_PROGRAM, program);
    write_script(root / "bin" / "zarp-project-daemon", launched.string());
    // A program of that name earlier on PATH must never be the one started.
    write_script(root / "path" / "zarp-project-daemon", decoy_launched.string());
  }
  ~ProgramFolder() { fs::remove_all(root); }
  std::map<std::string, std::string> env() const {
    return {{"HOME", root.string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"PATH", (root / "path").string() + ":/usr/bin:/bin"}};
  }
};

TEST(HeadlessSetup, DaemonRunningLaunchedOrNeverAnswering) {
  struct Case {
    std::string what;
    std::vector<std::string> identity_answers;  // the last one repeats
    bool launches;
    size_t probes;
    std::string outcome;
    int exit_status;
  };
  for (const Case& c : std::vector<Case>{
           {"already running", {kIdentity}, false, 1, R"({"ready":true})", 0},
           {"answers at the first probe after the launch", {"\"not yet\"", kIdentity}, true, 2, R"({"ready":true})", 0},
           {"never answers", {"\"not yet\""}, true, 52, R"({"setup_failed":"could not connect to project daemon"})",
            1},
       }) {
    SCOPED_TRACE(c.what);
    testing::FakeDaemon daemon("tcp://127.0.0.1:7047");
    ASSERT_TRUE(daemon.bound) << "the request port is taken";
    daemon.set_replies({{testing::kQConfig, R"({"Ok":{"user":null}})"}});
    daemon.set_reply_sequence(kIdProbe, c.identity_answers);

    ProgramFolder folder;
    const auto start = std::chrono::steady_clock::now();
    testing::ProgramProcess program(folder.program, folder.env());
    ASSERT_TRUE(program.started());
    auto line = program.read_line();
    if (c.launches) {
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, "{\"daemon_launched\":" + first_line_when_written(folder.launched) + "}");
      line = program.read_line();
    }
    EXPECT_EQ(line.value_or("<no line>"), c.outcome);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    program.close_input();
    EXPECT_EQ(program.wait_exit(), c.exit_status);
    // The launched daemon runs on without holding the program's output.
    EXPECT_TRUE(program.output_ends());
    if (c.launches) ::kill(std::stoi(first_line_when_written(folder.launched)), SIGKILL);
    EXPECT_EQ(fs::exists(folder.launched), c.launches);
    EXPECT_FALSE(fs::exists(folder.decoy_launched));

    size_t probes = 0;
    for (const auto& request : daemon.take_requests()) probes += request == kIdProbe;
    EXPECT_EQ(probes, c.probes);
    // Fifty pauses of 100 ms lie between the 51 probes after the launch.
    if (c.probes == 52) {
      EXPECT_GE(elapsed, std::chrono::milliseconds(5000));
    }
  }
}

// However the program is asked to end (its input's end, SIGTERM), a line
// it is writing to a reader that takes its time comes out whole, and its
// search database's file is gone once it has ended.
TEST(HeadlessSetup, TheProgramEndsCleanlyWithALongLineHalfWritten) {
  struct Case {
    std::string what;
    bool terminate;
  };
  for (const Case& c : std::vector<Case>{{"the end of the input", false}, {"SIGTERM", true}}) {
    SCOPED_TRACE(c.what);
    testing::FakeDaemon daemon("tcp://127.0.0.1:7047");
    ASSERT_TRUE(daemon.bound) << "the request port is taken";
    daemon.set_replies({{testing::kQConfig, R"({"Ok":{"user":null}})"}});
    daemon.set_reply_sequence(kIdProbe, {kIdentity});

    ProgramFolder folder;
    testing::ProgramProcess program(folder.program, folder.env());
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.read_line().value_or("<no line>"), R"({"ready":true})");
    const fs::path database =
        folder.root / "data" / "zarp-desktop" / ("resource_db." + std::to_string(program.pid()) + ".sqlite3");
    ASSERT_TRUE(zarp::testing::wait_until([&] { return fs::exists(database); })) << database;

    // A reply of 300 KB (it repeats the request's id), of which the pipe
    // takes a part before the writer waits for the reader.
    const std::string id = "\"" + std::string(300'000, 'i') + "\"";
    program.write_line("{\"id\":" + id + ",\"cmd\":\"no_such_command\"}");
    ASSERT_TRUE(zarp::testing::wait_until([&] { return program.unread_output() >= 4096; }));
    if (c.terminate)
      ::kill(program.pid(), SIGTERM);
    else
      program.close_input();
    // The reader takes its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string line = program.read_line().value_or("<no line>");
    EXPECT_TRUE(line.starts_with("{\"id\":" + id + ",\"reject\":")) << line.substr(0, 80);
    EXPECT_TRUE(line.ends_with("}")) << line.size();
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_FALSE(fs::exists(database));
  }
}

}  // namespace
}  // namespace zarp::desktop
