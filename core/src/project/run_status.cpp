#include "core/src/project/run_status.h"

#include <sys/wait.h>

namespace zarp {

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return ExitStatus{WEXITSTATUS(wait_status)};
  return ExitStatus{std::nullopt};
}

}  // namespace zarp

namespace zarp::event::analysis {

Progress progress_of(std::span<const AnalysisState> states) {
  Progress p;
  for (const AnalysisState& s : states) ++(s.status.is_complete() ? p.completed : p.remaining);
  return p;
}

std::string to_message(Update&& update) {
  Update owned = std::move(update);
  // Identifiers, numbers and fixed names only: the writer has nothing to refuse.
  return json::encode_compact(owned).value();
}

}  // namespace zarp::event::analysis
