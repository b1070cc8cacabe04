/*
 * Compiles the codecs for changes of a container's loaded files: one shared union shape,
 * instantiated once for each of the four record types.
 */
#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

ZARP_JSON_DEFINE_CODEC(DataResourceCodec<StoredProperties>, update::DataResource<StoredProperties>)
ZARP_JSON_DEFINE_CODEC(DataResourceCodec<container::Settings>, update::DataResource<container::Settings>)
ZARP_JSON_DEFINE_CODEC(DataResourceCodec<update::AssetStates>, update::DataResource<update::AssetStates>)
ZARP_JSON_DEFINE_CODEC(DataResourceCodec<ContainerFlags>, update::DataResource<ContainerFlags>)

}  // namespace zarp::json
