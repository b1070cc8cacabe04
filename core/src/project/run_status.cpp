/*
 * Turns wait status words into exit codes, counts how far a run has come, and writes the run
 * channel's messages as JSON. A message is encoded from the outside in: the update picks its tag,
 * a final list writes its states, and each state writes its status through the visitor below. The
 * two variant types have hand-written codecs, while the plain records use field tables.
 */
#include "core/src/project/run_status.h"

#include <sys/wait.h>

namespace zarp {

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  // WEXITSTATUS has a meaning only when WIFEXITED holds, so the test must come first. A process
  // that calls exit(3) gives code 3; one ended by SIGKILL gives none.
  if (WIFEXITED(wait_status)) return ExitStatus{WEXITSTATUS(wait_status)};
  return ExitStatus{std::nullopt};
}

}  // namespace zarp

namespace zarp::event::analysis {

Progress progress_of(std::span<const AnalysisState> states) {
  Progress p;
  // The conditional yields the chosen counter itself, which is then incremented. Complete, Killed
  // and Running give completed 1 and remaining 2, so a run with a killed analysis never reaches
  // remaining 0. A Complete state without output still counts as completed.
  for (const AnalysisState& s : states) ++(s.status.is_complete() ? p.completed : p.remaining);
  return p;
}

std::string to_message(Update&& update) {
  // Moving into a local frees the states and their output bytes when this function returns, not
  // when the caller's object dies.
  Update owned = std::move(update);
  // Identifiers, numbers and fixed names only: the writer has nothing to refuse.
  return json::encode_compact(owned).value();
}

}  // namespace zarp::event::analysis

namespace zarp::json {

template <>
struct RecordInfo<ExitStatus> {
  static constexpr std::string_view name = "ExitStatus";
  static constexpr auto fields = std::tuple{Field{"code", &ExitStatus::code}};
};
ZARP_JSON_DEFINE_RECORD(ExitStatus)

template <>
struct RecordInfo<ProcessOutput> {
  static constexpr std::string_view name = "ProcessOutput";
  // The keys differ from the member names here: stdout and stderr are macros in <cstdio>.
  static constexpr auto fields =
      std::tuple{Field{"status", &ProcessOutput::status}, Field{"stdout", &ProcessOutput::standard_output},
                 Field{"stderr", &ProcessOutput::standard_error}};
};
ZARP_JSON_DEFINE_RECORD(ProcessOutput)

template <>
struct RecordInfo<AnalysisState> {
  static constexpr std::string_view name = "AnalysisState";
  static constexpr auto fields =
      std::tuple{Field{"container", &AnalysisState::container}, Field{"analysis", &AnalysisState::analysis},
                 Field{"status", &AnalysisState::status}};
};
ZARP_JSON_DEFINE_WRITE_RECORD(AnalysisState)

template <>
struct RecordInfo<event::analysis::Progress> {
  static constexpr std::string_view name = "Progress";
  static constexpr auto fields = std::tuple{Field{"completed", &event::analysis::Progress::completed},
                                            Field{"remaining", &event::analysis::Progress::remaining}};
};
ZARP_JSON_DEFINE_RECORD(event::analysis::Progress)

namespace {

struct AnalysisStatusCodec {
  template <class Out>
  static void write(Out& out, const AnalysisStatus& s) {
    // One overload per alternative: a new status without its own overload fails to compile.
    struct Visitor {
      Out& out;
      void operator()(const AnalysisStatus::Pending&) { out.write_string("Pending"); }
      void operator()(const AnalysisStatus::Running&) { out.write_string("Running"); }
      void operator()(const AnalysisStatus::Killed&) { out.write_string("Killed"); }
      // An absent output is written as {"Complete":null}, so it stays distinct from the plain text
      // "Killed".
      void operator()(const AnalysisStatus::Complete& c) { write_newtype_variant(out, "Complete", c.output); }
    };
    std::visit(Visitor{out}, s.value);
  }
};

struct UpdateCodec {
  template <class Out>
  static void write(Out& out, const event::analysis::Update& u) {
    if (const auto* p = std::get_if<event::analysis::Progress>(&u.value))
      return write_newtype_variant(out, "Progress", *p);
    // Relies on there being just two alternatives. A third would still compile here, but std::get
    // would throw when it is written.
    write_newtype_variant(out, "Done", std::get<std::vector<AnalysisState>>(u.value));
  }
};

}  // namespace

ZARP_JSON_DEFINE_WRITE_CODEC(AnalysisStatusCodec, AnalysisStatus)
ZARP_JSON_DEFINE_WRITE_CODEC(UpdateCodec, event::analysis::Update)

}  // namespace zarp::json
