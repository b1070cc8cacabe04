/*
 * Runs real child processes through a TreeRunner and checks what they receive and what comes back
 * from them. The fixture gives a test its own directory for script files; a test fills a
 * RecordingHooks with scripts or commands, passes a small tree to run_to_end, and then compares
 * the final states with the recorded hook calls. The last test starts no process and checks how a
 * script path becomes a command line.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/tests/runner_test_support.h"

namespace zarp::runner {
namespace {

using namespace testing;

class RunnerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("zarp-runner-process-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A script analysis of the Python source `code`.
  Script script(const std::string& name, const std::string& code) {
    Script s;
    s.rid = id_of(name);
    s.path = dir_ / (name + ".py");
    // The temporary stream is closed at the end of this statement, so the source is completely
    // written before a run can read it.
    std::ofstream(s.path) << code;
    s.env = ScriptEnv::from_path(s.path).value();
    return s;
  }
  static std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
  // Needs a non-null status that is Complete and has an output, so callers check the run's result
  // first. The reference points into the states the status came from, which must outlive it.
  static const ProcessOutput& output_of(const AnalysisStatus* status) {
    return *std::get<AnalysisStatus::Complete>(status->value).output;
  }

  std::filesystem::path dir_;
};

TEST_F(RunnerProcess, TheScriptSeesWhereItRunsAndItsArguments) {
  auto hooks = std::make_shared<RecordingHooks>();
  Script s = script("env",
                    "import os, sys\n"
                    "print(repr((sys.argv[1:], os.environ['ZARP_PROJECT_ID'], os.environ['ZARP_CONTAINER_ID'],\n"
                    "            os.environ['ZARP_ANALYSIS_ID'], os.environ['MINE'])))\n");
  // "y z" has to arrive as one argument, which shows that arguments are not split at spaces on the
  // way.
  s.env.args = {"x", "y z"};
  // The runner's own variables win over the script's.
  s.env.env = {{"MINE", "mine"}, {"ZARP_PROJECT_ID", "not this"}};
  hooks->scripts[s.rid] = s;
  // The same script hangs on the root and on b below a, so one run shows the container variable
  // both as "/" and as "/a/b".
  Ran ran = run_to_end(hooks, {"R", {runs("env")}, {{"a", {}, {{"b", {runs("env")}, {}}}}}}, 2);
  ASSERT_TRUE(ran.result.ok());
  auto expected = [&](const std::string& container) {
    return "(['x', 'y z'], '" + to_string(kProject) + "', '" + container + "', '" + to_string(s.rid) + "', 'mine')\n";
  };
  EXPECT_EQ(text(output_of(status_of(ran.states, "R", "env")).standard_output), expected("/"));
  EXPECT_EQ(text(output_of(status_of(ran.states, "b", "env")).standard_output), expected("/a/b"));
}

TEST_F(RunnerProcess, OutcomesReachTheStatusAndTheHooks) {
  struct Case {
    const char* what;
    std::string code;
    std::optional<int32_t> exit_code;
    std::optional<int32_t> told;  // what continue_after_failure hears, if called
    std::string standard_error;
    size_t output_size;
  };
  // A megabyte is more than a pipe holds by default, so the child finishes only if both pipes are
  // drained while it runs. In the second case Python writes U+00FF, which the hook has to hear as
  // the UTF-8 bytes C3 BF. A process ended by SIGTERM has no exit code in its status, yet the hook
  // hears 128 + 15 = 143.
  std::vector<Case> cases = {
      {"a megabyte on each pipe", "import sys; sys.stderr.write('e' * (1 << 20)); sys.stdout.write('o' * (1 << 20))",
       0, std::nullopt, std::string(1 << 20, 'e'), 1 << 20},
      {"exit code 3", "import sys; sys.stderr.write('boom\\xff'); sys.exit(3)", 3, 3, "boom\xc3\xbf", 0},
      {"ended by a signal", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)", std::nullopt, 128 + 15, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto hooks = std::make_shared<RecordingHooks>();
    hooks->commands[id_of("p")] = python(c.code);
    Ran ran = run_to_end(hooks, {"R", {runs("p")}, {}}, 1);
    ASSERT_TRUE(ran.result.ok());
    const ProcessOutput& out = output_of(status_of(ran.states, "R", "p"));
    EXPECT_EQ(out.status.code, c.exit_code);
    EXPECT_EQ(out.standard_output.size(), c.output_size);
    std::vector<std::string> called;
    for (const Call& call : hooks->calls()) {
      called.push_back(call.hook);
      if (call.hook != "failure") continue;
      EXPECT_EQ(call.code, c.told);
      EXPECT_EQ(call.text, c.standard_error);
      EXPECT_EQ(call.target.container, "/");
    }
    // Where the failure hook is called, its text was compared in the loop above; the raw bytes are
    // compared only where no hook hears them.
    if (!c.told) {
      EXPECT_EQ(text(out.standard_error), c.standard_error);
    }
    // Outputs are registered even after a failure, and before the hook that tells the outcome.
    EXPECT_EQ(called, (std::vector<std::string>{"flags", "outputs", c.told ? "failure" : "succeeded"}));
  }
}

TEST_F(RunnerProcess, AnAnalysisReadsNothingOfTheProgramsInput) {
  // The program's input holds a line, as the headless program's holds the
  // front end's requests.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  const int saved = ::dup(STDIN_FILENO);
  // The 8 bytes fit into the pipe's buffer, so this write does not block although nobody reads
  // yet. Closing the write end afterwards makes a read of the drained pipe return 0 instead of
  // waiting.
  ASSERT_EQ(::write(input[1], "request\n", 8), 8);
  ::close(input[1]);
  ::dup2(input[0], STDIN_FILENO);
  ::close(input[0]);
  auto hooks = std::make_shared<RecordingHooks>();
  Script s = script("reader", "import sys\nprint(repr(sys.stdin.read()))\n");
  hooks->scripts[s.rid] = s;
  Ran ran = run_to_end(hooks, {"R", {runs("reader")}, {}}, 1);
  char left[16] = {};
  // Reads what the run left, while the pipe is still standard input. The original input is put
  // back before the next ASSERT, because a failing ASSERT leaves the test at once and later tests
  // would inherit the pipe.
  const ssize_t n = ::read(STDIN_FILENO, left, sizeof left);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ASSERT_TRUE(ran.result.ok());
  EXPECT_EQ(text(output_of(status_of(ran.states, "R", "reader")).standard_output), "''\n");
  EXPECT_EQ(std::string(left, n > 0 ? static_cast<size_t>(n) : 0), "request\n");
}

TEST_F(RunnerProcess, AMissingInterpreterEndsTheEntryWithoutOutput) {
  auto hooks = std::make_shared<RecordingHooks>();
  Script s = script("lost", "print('never')\n");
  s.env.cmd = "zarp-no-such-interpreter";
  hooks->scripts[s.rid] = s;
  Ran ran = run_to_end(hooks, {"R", {}, {{"a", {runs("lost")}, {}}}}, 1);
  ASSERT_FALSE(ran.result.ok());
  // The error names the container by its path and carries the command as text, with each word in
  // quotes.
  RunError expected{RunError::Evaluation{{AnalysisError{AnalysisError::Command{
      kProject, s.rid, "/a", "\"zarp-no-such-interpreter\" \"" + s.path.string() + "\"",
      IoErrorKind{ErrorKind::NotFound}}}}}};
  EXPECT_EQ(std::get<RunError>(ran.result.error()), expected);
  // A process that could not start leaves its entry Complete without an output, not Pending. Its
  // flags were already removed by then, and no outcome hook follows.
  EXPECT_EQ(*status_of(ran.states, "a", "lost"), AnalysisStatus::complete(std::nullopt));
  ASSERT_EQ(hooks->calls().size(), 1u);
  EXPECT_EQ(hooks->calls()[0].hook, "flags");
}

TEST(RunnerScripts, LanguagesAndCommandsOfScriptFiles) {
  struct Case {
    const char* path;
    std::optional<std::string> cmd;  // none: not a script
    // What the error reports for a path that is not a script: none if there is no extension, an
    // empty string for "a.". Not looked at for scripts.
    std::optional<std::string> extension;
  };
  // Extensions match in either case, a dot in a directory name does not count, and ".py" is a name
  // without an extension rather than a Python script.
  std::vector<Case> cases = {
      {"a.py", "python3", {}},         {"a.R", "Rscript", {}},      {"run.PY", "python3", {}},
      {"dir.x/s.r", "Rscript", {}},    {"a.txt", std::nullopt, "txt"}, {".py", std::nullopt, std::nullopt},
      {"a", std::nullopt, std::nullopt}, {"a.", std::nullopt, ""},   {"a.pyw", std::nullopt, "pyw"},
  };
  for (const Case& c : cases) {
    auto env = ScriptEnv::from_path(c.path);
    if (c.cmd) {
      ASSERT_TRUE(env.ok()) << c.path;
      EXPECT_EQ(env->cmd, *c.cmd) << c.path;
      EXPECT_TRUE(env->args.empty() && env->env.empty()) << c.path;
    } else {
      ASSERT_FALSE(env.ok()) << c.path;
      EXPECT_EQ(env.error().extension, c.extension) << c.path;
    }
  }
  EXPECT_EQ(supported_script_extensions(), (std::vector<std::string_view>{"py", "r"}));

  Script s;
  s.path = "/p/a/s.py";
  s.env = ScriptEnv{ScriptLang::Python, "python3", {"x", "y z"}, {{"K", "v"}}};
  ProcessCommand cmd = script_command(s);
  // The script's path comes first, then its own arguments in order; its variables go along
  // unchanged.
  EXPECT_EQ(cmd, (ProcessCommand{"python3", {"/p/a/s.py", "x", "y z"}, {{"K", "v"}}}));
  // Quotes, backslashes and newlines are escaped within each quoted word, and the environment is
  // left out of the text.
  EXPECT_EQ(command_text(ProcessCommand{"py", {"a \"b\"", "c\\d\n"}, {{"K", "v"}}}),
            R"("py" "a \"b\"" "c\\d\n")");
}

}  // namespace
}  // namespace zarp::runner
