#include "desktop/lib/src/command_errors.h"

#include "desktop/lib/src/error_value.h"

namespace zarp::desktop {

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

Result<json::Value, std::string> bulk_results_value(const std::vector<ContainerBulkResult>& results) {
  return build_error_value(results);
}

Result<json::Value, std::string> bulk_results_value(const std::vector<AssetBulkResult>& results) {
  return build_error_value(results);
}

Result<json::Value, std::string> bulk_results_value(const std::vector<RenameBulkResult>& results) {
  return build_error_value(results);
}

Result<json::Value, std::string> mixed_bulk_results_value(const std::vector<ContainerBulkResult>& containers,
                                                          const std::vector<AssetBulkResult>& assets) {
  json::Value first = ZARP_TRY(bulk_results_value(containers));
  json::Value second = ZARP_TRY(bulk_results_value(assets));
  return json::Value(json::Array{std::move(first), std::move(second)});
}

json::Value rejection_value(Result<json::Value, std::string> built) {
  if (built.ok()) return std::move(built).value();
  return json::Value(std::move(built).error());
}

}  // namespace zarp::desktop
