/*
 * Compiles the tagged-union codecs for a container's file changes and an asset's changes.
 */
#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::Container>, update::Container)
ZARP_JSON_DEFINE_CODEC(TaggedUnionCodec<update::Asset>, update::Asset)

}  // namespace zarp::json
