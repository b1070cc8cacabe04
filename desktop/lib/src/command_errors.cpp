/*
 * Turns error records into JSON trees and the per-item results of bulk commands into compact JSON
 * text. Both paths run through detail::write_error_part, which walks a record by its shape; errors
 * use a tree writer, results a text writer. A writer's failure comes back as text, which
 * rejection_value makes the rejection itself.
 */
#include "desktop/lib/src/command_errors.h"

#include "desktop/lib/src/error_value.h"

namespace zarp::desktop {

// Each use instantiates build_error_value for one type here, so callers need only the plain
// declaration. Being variadic, it would also accept a type whose template arguments contain a
// comma.
#define ZARP_ERROR_VALUE(...) \
  Result<json::Value, std::string> error_value(const __VA_ARGS__& error) { return build_error_value(error); }

ZARP_ERROR_VALUE(IoSerde)
ZARP_ERROR_VALUE(PathFailures)
ZARP_ERROR_VALUE(command::auth::error::Register)
ZARP_ERROR_VALUE(command::auth::error::Login)
ZARP_ERROR_VALUE(command::error::Trash)
ZARP_ERROR_VALUE(command::project::error::Import)
ZARP_ERROR_VALUE(command::project::error::Duplicate)
ZARP_ERROR_VALUE(command::project::error::Initialize)
ZARP_ERROR_VALUE(command::project::error::AnalysesUpdate)
ZARP_ERROR_VALUE(command::project::error::TriggerAnalysis)
ZARP_ERROR_VALUE(command::graph::error::duplicate::Error)
ZARP_ERROR_VALUE(command::container::bulk::error::Rename)
ZARP_ERROR_VALUE(command::container::error::Rename)
ZARP_ERROR_VALUE(command::container::error::Update)
ZARP_ERROR_VALUE(command::asset::error::Update)
ZARP_ERROR_VALUE(IoErrorKind)
ZARP_ERROR_VALUE(command::container::error::RemoveProjectAnalysisAssociations)
ZARP_ERROR_VALUE(command::analyses::error::AddAnalyses)
ZARP_ERROR_VALUE(command::analyses::error::ToggleSubtreeAssociations)

#undef ZARP_ERROR_VALUE

namespace {
// One success and one failed rename give [{"Ok":null},{"Err":"PermissionDenied"}]; an empty list
// gives [].
template <class R>
Result<std::string, std::string> results_text(const std::vector<R>& results) {
  std::string out;
  json::TextWriter writer(out, json::Layout::Compact);
  detail::write_error_part(writer, results);
  // Checked once, after the whole list: one item that cannot be written discards the text of all.
  if (writer.failure()) return Err{*writer.failure()};
  return out;
}
}  // namespace

Result<std::string, std::string> bulk_results_text(const std::vector<ContainerBulkResult>& results) {
  return results_text(results);
}

Result<std::string, std::string> bulk_results_text(const std::vector<AssetBulkResult>& results) {
  return results_text(results);
}

Result<std::string, std::string> bulk_results_text(const std::vector<RenameBulkResult>& results) {
  return results_text(results);
}

Result<std::string, std::string> mixed_bulk_results_text(const std::vector<ContainerBulkResult>& containers,
                                                         const std::vector<AssetBulkResult>& assets) {
  std::string first = ZARP_TRY(results_text(containers));
  std::string second = ZARP_TRY(results_text(assets));
  // Both parts are complete JSON arrays, so joining them yields a valid pair: no containers and
  // one updated asset give [[],[{"Ok":null}]].
  return "[" + first + "," + second + "]";
}

json::Value rejection_value(Result<json::Value, std::string> built) {
  if (built.ok()) return std::move(built).value();
  return json::Value(std::move(built).error());
}

}  // namespace zarp::desktop
