/*
 * Encodes the optional answer as compact JSON text and hands encoding failures back.
 */
#include "desktop/lib/src/project_resources_answer.h"

namespace zarp::desktop {

Result<std::string, json::Error> write_project_resources_answer(const std::optional<ProjectResourcesEntry>& answer) {
  return json::encode_compact(answer);
}

}  // namespace zarp::desktop
