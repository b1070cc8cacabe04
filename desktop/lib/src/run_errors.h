// The errors of an analysis run, as the run command sends them to the front
// end inside its own error: `AnalyzerRun` (loading the run's analyses failed,
// or analyses failed on containers) and `Evaluation` (one analysis on one
// container). The runner owns these failures; this header holds the forms
// that the front end receives and the debug texts, by the shape conventions
// of core/src/project/debug.h.
//
// Values: {"LoadAnalyses": [[id, text], ...]}, {"Evaluation": [...]},
// {"Command": {"analysis", "cmd", "container", "err", "project"}} and
// {"Analysis": {"analysis", "container", "err", "exit_code", "project"}}
// (exit_code null when the process gave none). Building fails only on a
// container path that is not UTF-8 or an error kind without a name. Plain
// values; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/project/debug.h"

namespace zarp::desktop::runner {

struct Evaluation {
  // Starting the analysis's command failed.
  struct Command {
    static constexpr std::string_view name = "Command";
    ResourceId project;
    ResourceId analysis;
    std::filesystem::path container;
    std::string cmd;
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

// The values of the two records (error_value.h).
Result<json::Value, std::string> error_value(const AnalyzerRun& error);
Result<json::Value, std::string> error_value(const Evaluation& error);

}  // namespace zarp::desktop::runner
