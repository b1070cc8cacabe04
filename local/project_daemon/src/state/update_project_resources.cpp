/*
 * Compiles the codecs for changes of a project's properties, settings and analyses, each an
 * instantiation of the same change union.
 */
#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

ZARP_JSON_DEFINE_CODEC(DataResourceCodec<zarp::Project>, update::DataResource<zarp::Project>)
ZARP_JSON_DEFINE_CODEC(DataResourceCodec<project::Settings>, update::DataResource<project::Settings>)
ZARP_JSON_DEFINE_CODEC(DataResourceCodec<update::AnalysisStates>, update::DataResource<update::AnalysisStates>)

}  // namespace zarp::json
