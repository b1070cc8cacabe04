/*
 * Forwards both run errors to the shared value builder, from the records' own namespace so that
 * unqualified calls find these overloads.
 */
#include "desktop/lib/src/run_errors.h"

#include "desktop/lib/src/error_value.h"

namespace zarp::runner {

using desktop::build_error_value;

Result<json::Value, std::string> error_value(const AnalyzerRun& error) { return build_error_value(error); }
Result<json::Value, std::string> error_value(const Evaluation& error) { return build_error_value(error); }

}  // namespace zarp::runner
