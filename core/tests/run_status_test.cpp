/*
 * Pins the JSON messages made from run updates, the counting of finished analyses and the mapping
 * from a wait status to an exit code. The message tests build their states for one fixed pair of
 * ids through state(), and head() spells the JSON prefix that this pair gives, so an expected
 * string adds just the status part. The last test forks real children, so its wait statuses come
 * from the kernel.
 */
#include "core/tests/fixture_ids.h"
#include "core/src/project/run_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarp {
namespace {

using fixture::id_of;

const std::string kContainer = "abcdef00-0000-4000-8000-000000000000";
const std::string kRunAnalysis = "12345678-1234-4234-8234-123456789abc";


AnalysisState state(AnalysisStatus status) { return {id_of(kContainer), id_of(kRunAnalysis), std::move(status)}; }

std::string head() { return "{\"container\":\"" + kContainer + "\",\"analysis\":\"" + kRunAnalysis + "\",\"status\":"; }

TEST(RunStatus, FinalMessageCarriesEveryState) {
  ProcessOutput ok_output{ExitStatus{0}, {'o', 'k', '\n'}, {}};
  // A negative code and the bytes 0 and 255 show that output travels as an array of numbers and
  // need not be valid text.
  ProcessOutput failed{ExitStatus{-1}, {}, {0, 255}};
  // A missing code prints as "code":null inside a full output, unlike a Complete without any
  // output, which prints as "Complete":null.
  ProcessOutput signalled{ExitStatus{std::nullopt}, {}, {}};
  std::vector<AnalysisState> states = {
      state(AnalysisStatus::complete(ok_output)), state(AnalysisStatus::complete(std::nullopt)),
      state(AnalysisStatus::pending()),           state(AnalysisStatus::killed()),
      state(AnalysisStatus::running()),           state(AnalysisStatus::complete(failed)),
      state(AnalysisStatus::complete(signalled)),
  };
  EXPECT_EQ(event::analysis::to_message(event::analysis::Update::done(states)),
            "{\"Done\":[" + head() + "{\"Complete\":{\"status\":{\"code\":0},\"stdout\":[111,107,10],\"stderr\":[]}}}," +
                head() + "{\"Complete\":null}}," + head() + "\"Pending\"}," + head() + "\"Killed\"}," + head() +
                "\"Running\"}," + head() + "{\"Complete\":{\"status\":{\"code\":-1},\"stdout\":[],\"stderr\":[0,255]}}}," +
                head() + "{\"Complete\":{\"status\":{\"code\":null},\"stdout\":[],\"stderr\":[]}}}]}");
  EXPECT_EQ(event::analysis::to_message(event::analysis::Update::done({})), "{\"Done\":[]}");
}

TEST(RunStatus, ProgressCountsOnlyCompleteStatesAsDone) {
  std::vector<AnalysisState> states = {state(AnalysisStatus::complete(std::nullopt)),
                                       state(AnalysisStatus::killed()), state(AnalysisStatus::pending())};
  auto progress = event::analysis::progress_of(states);
  // Of complete, killed and pending only the first counts as completed; the killed one stays among
  // the 2 remaining.
  EXPECT_EQ(progress, (event::analysis::Progress{1, 2}));
  EXPECT_EQ(event::analysis::to_message(event::analysis::Update::progress(progress)),
            "{\"Progress\":{\"completed\":1,\"remaining\":2}}");
  EXPECT_EQ(event::analysis::progress_of({}), (event::analysis::Progress{0, 0}));
}

TEST(RunStatus, ExitStatusOfRealProcesses) {
  auto wait_for = [](auto child_body) {
    pid_t pid = fork();
    // The body must end the child itself: if it returned, the child would go on into waitpid and
    // the rest of the tests.
    if (pid == 0) child_body();
    int status = 0;
    waitpid(pid, &status, 0);
    return ExitStatus::from_wait_status(status);
  };
  EXPECT_EQ(wait_for([] { _exit(0); }).code, 0);
  EXPECT_EQ(wait_for([] { _exit(255); }).code, 255);
  // The signal ends the child before _exit(1), so a code of 1 would mean that the signal did not
  // act.
  EXPECT_EQ(wait_for([] {
              ::raise(SIGKILL);
              _exit(1);
            }).code,
            std::nullopt);
}

}  // namespace
}  // namespace zarp
