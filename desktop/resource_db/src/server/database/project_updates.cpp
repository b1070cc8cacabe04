#include "desktop/resource_db/src/server/database/project_updates.h"

#include <string>

#include "core/src/json/utf8.h"
#include "platform/src/log.h"

namespace zarp::resource_db {

void apply_project_update(DatabaseServer& server, Update update) {
  (void)server;
  const auto* project = std::get_if<UpdateKind::Project>(&update.kind.value);
  if (!project) throw BrokenInvariant("invalid event kind");
  platform::log(platform::LogLevel::Debug,
                "search database: update of project \"" + json::to_utf8_lossy(project->path.native()) +
                    "\" not applied yet");
}

}  // namespace zarp::resource_db
