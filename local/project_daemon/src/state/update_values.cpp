// The copy, move and destruction of the update tree's unions, compiled here
// once rather than in every file that handles an update.
#include "local/project_daemon/src/state/update.h"

namespace zarp {

ZARP_DEFINE_OUTLINED_VARIANT(update::UserManifest)
ZARP_DEFINE_OUTLINED_VARIANT(update::ProjectManifest)
ZARP_DEFINE_OUTLINED_VARIANT(update::LocalConfig)
ZARP_DEFINE_OUTLINED_VARIANT(update::App)
ZARP_DEFINE_OUTLINED_VARIANT_TEMPLATE(update::DataResource<T>)
template struct update::DataResource<StoredProperties>::Value;
template struct update::DataResource<container::Settings>::Value;
template struct update::DataResource<update::AssetStates>::Value;
template struct update::DataResource<ContainerFlags>::Value;
template struct update::DataResource<Project>::Value;
template struct update::DataResource<project::Settings>::Value;
template struct update::DataResource<update::AnalysisStates>::Value;
ZARP_DEFINE_OUTLINED_VARIANT(update::Graph)
ZARP_DEFINE_OUTLINED_VARIANT(update::Subgraph)
ZARP_DEFINE_OUTLINED_VARIANT(update::Container)
ZARP_DEFINE_OUTLINED_VARIANT(update::Asset)
ZARP_DEFINE_OUTLINED_VARIANT(update::AssetFile)
ZARP_DEFINE_OUTLINED_VARIANT(update::AnalysisFile)
ZARP_DEFINE_OUTLINED_VARIANT(update::Project)
ZARP_DEFINE_OUTLINED_VARIANT(UpdateKind)

}  // namespace zarp
