// The errors of an analysis run as the run command sends them to the front
// end inside its own error: the JSON values of `AnalyzerRun` and
// `Evaluation`, whose records the runner owns (core/src/runner/run_error.h).
//
// Values: {"LoadAnalyses": [[id, text], ...]}, {"Evaluation": [...]},
// {"Command": {"analysis", "cmd", "container", "err", "project"}} and
// {"Analysis": {"analysis", "container", "err", "exit_code", "project"}}
// (exit_code null when the process gave none). Building fails only on a
// container path that is not UTF-8 or an error kind without a name. Plain
// values; thread-safe.
#pragma once

#include <string>

#include "core/src/json/value.h"
#include "core/src/runner/run_error.h"

// Beside the records, so that a call on one finds them.
namespace zarp::runner {

// The values of the two records (desktop/lib/src/error_value.h).
Result<json::Value, std::string> error_value(const AnalyzerRun& error);
Result<json::Value, std::string> error_value(const Evaluation& error);

}  // namespace zarp::runner
