/*
 * Routes a query by the alternative its variant holds: std::visit hands the group to one generic
 * lambda, which picks the handler at compile time and moves the group's value into it. The state
 * is only read.
 */
#include "local/project_daemon/src/service/dispatch.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "local/project_daemon/src/query/asset_queries.h"
#include "local/project_daemon/src/query/container_queries.h"
#include "local/project_daemon/src/query/graph_queries.h"
#include "local/project_daemon/src/service/state_queries.h"
#include "local/project_daemon/src/state/reply.h"

namespace zarp::project_daemon {

// Taken by value so that the handler can move the payload out of this copy.
std::optional<json::Value> dispatch_query(const DaemonState& state, Query query) {
  return std::visit(
      [&](auto& group) -> std::optional<json::Value> {
        using G = std::decay_t<decltype(group)>;
        // Config's value is not looked at. The last else takes every type not named before it, so
        // a new group without its own branch would land in handle_asset_query.
        if constexpr (std::is_same_v<G, Query::Config>)
          return reply::config();
        else if constexpr (std::is_same_v<G, Query::State>)
          return handle_state_query(state, std::move(group.value));
        else if constexpr (std::is_same_v<G, Query::User>)
          return handle_user_query(state, std::move(group.value));
        else if constexpr (std::is_same_v<G, Query::Project>)
          return handle_project_query(state, std::move(group.value));
        else if constexpr (std::is_same_v<G, Query::Graph>)
          return handle_graph_query(state, std::move(group.value));
        else if constexpr (std::is_same_v<G, Query::Container>)
          return handle_container_query(state, std::move(group.value));
        else
          return handle_asset_query(state, std::move(group.value));
      },
      query.value);
}

}  // namespace zarp::project_daemon
