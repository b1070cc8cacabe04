// The answer of the front-end command `project_resources`: nothing, or a
// project's folder, what the daemon loaded from it and its container graph.
//
// Written as null, or as [<folder>, {"properties", "settings", "analyses"},
// "Absent" | {"Present": {"nodes", "children"}}], every record with its keys
// in declaration order. Fails only for a path that is not UTF-8, with the
// writer's "path contains invalid UTF-8 characters". Pure; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "local/project_daemon/src/state/reply.h"

namespace zarp::desktop {

Result<std::string, json::Error> write_project_resources_answer(const std::optional<ProjectResourcesEntry>& answer);

}  // namespace zarp::desktop
