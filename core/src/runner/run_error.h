// The errors of an analysis run: `AnalyzerRun` (the run's error: loading its
// analyses failed, or analyses failed on containers) and `Evaluation` (one
// analysis on one container). The runner returns `RunError` (an
// `AnalyzerRun`) from its run thread; the only `Evaluation` it makes itself
// is `Command` (`AnalysisError`), for a process that could not be started or
// waited for; `Analysis` is for hosts that report a failed analysis.
//
// Their debug texts follow the shape conventions of core/src/project/debug.h;
// the same shapes give the JSON values the front end receives
// (desktop/lib/src/run_errors.h): {"LoadAnalyses": [[id, text], ...]},
// {"Evaluation": [...]}, {"Command": {"analysis", "cmd", "container", "err",
// "project"}} and {"Analysis": {"analysis", "container", "err", "exit_code",
// "project"}} (exit_code null when the process gave none). Plain values;
// thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/project/debug.h"

namespace zarp::runner {

struct Evaluation {
  // Starting the analysis's command, or waiting for its process, failed.
  struct Command {
    static constexpr std::string_view name = "Command";
    ResourceId project;
    ResourceId analysis;
    std::filesystem::path container;  // the container's path from the data root
    std::string cmd;                  // the command, each part quoted
    IoErrorKind err;
    static constexpr auto fields() {
      return std::tuple{json::Field{"project", &Command::project}, json::Field{"analysis", &Command::analysis},
                        json::Field{"container", &Command::container}, json::Field{"cmd", &Command::cmd},
                        json::Field{"err", &Command::err}};
    }
    bool operator==(const Command&) const = default;
  };
  // The analysis ran and failed.
  struct Analysis {
    static constexpr std::string_view name = "Analysis";
    ResourceId project;
    ResourceId analysis;
    std::filesystem::path container;
    std::optional<int32_t> exit_code;  // none: the process ended without one
    std::string err;
    static constexpr auto fields() {
      return std::tuple{json::Field{"project", &Analysis::project}, json::Field{"analysis", &Analysis::analysis},
                        json::Field{"container", &Analysis::container},
                        json::Field{"exit_code", &Analysis::exit_code}, json::Field{"err", &Analysis::err}};
    }
    bool operator==(const Analysis&) const = default;
  };
  std::variant<Command, Analysis> value;
  bool operator==(const Evaluation&) const = default;
};

using AnalysisLoadFailure = std::pair<ResourceId, std::string>;

struct AnalyzerRun {
  ZARP_NEWTYPE_VARIANT(LoadAnalyses, std::vector<AnalysisLoadFailure>);
  ZARP_NEWTYPE_VARIANT(Evaluation, std::vector<runner::Evaluation>);
  std::variant<LoadAnalyses, Evaluation> value;
  bool operator==(const AnalyzerRun&) const = default;
};

// The runner's names for the two records.
using RunError = AnalyzerRun;
using AnalysisError = Evaluation;

}  // namespace zarp::runner
