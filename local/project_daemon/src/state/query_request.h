// `Query`: one request to the project daemon, as a client writes it and the
// daemon reads it from the request text of its query socket.
//
// A query is a union of seven groups (Config, State, User, Project, Graph,
// Container, Asset); each group is a union of its request kinds. In JSON a
// group is an object of one member, {"Group": kind}; a kind without payload
// is its bare name ("Projects") or {"Projects": null}; a kind that carries a
// value is {"Kind": value}; a kind with fields is {"Kind": {fields}} or
// {"Kind": [fields in declaration order]}. Names compare byte for byte.
// Record fields may come in any order; unknown members are skipped (their
// value must still be valid JSON); repeated and missing required fields are
// refused. The Graph, Container and Asset kinds and the two search filters
// are those of query_kinds.h. The daemon and its clients share this one type.
//
// A `TextCondition` reads null (or a missing member) as no condition, "" as
// "the property must be unset", and any other text as that text. It writes
// back the same way, so an engaged condition holding an empty text (which no
// request can produce) writes as "".
//
// Plain values; pure functions; thread-safe. Reading fails with the JSON
// reader's error and gives no partial query.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/identifiers.h"
#include "local/project_daemon/src/state/query_kinds.h"
#include "local/project_daemon/src/state/alternatives.h"
#include "platform/src/result.h"

namespace zarp::project_daemon {
namespace query {

struct Config {
  ZARP_UNION_UNIT(Id);  // the daemon's identity: the liveness probe
  std::variant<Id> value;
  bool operator==(const Config&) const = default;
};

// The application files and the daemon's view of projects, by folder path.
struct State {
  ZARP_UNION_UNIT(UserManifest);
  ZARP_UNION_UNIT(ProjectManifest);
  ZARP_UNION_UNIT(LocalConfig);
  ZARP_UNION_UNIT(Projects);
  ZARP_UNION_NEWTYPE(Graph, std::filesystem::path);  // a project folder
  struct Asset {
    static constexpr std::string_view name = "Asset";
    std::filesystem::path project;    // the project folder
    std::filesystem::path container;  // graph path ("/" the root container)
    std::filesystem::path asset;      // as recorded in the container's asset list
    bool operator==(const Asset&) const = default;
  };
  std::variant<UserManifest, ProjectManifest, LocalConfig, Projects, Graph, Asset> value;
  bool operator==(const State&) const = default;
};

struct User {
  ZARP_UNION_NEWTYPE(Info, ResourceId);
  ZARP_UNION_NEWTYPE(Projects, ResourceId);
  std::variant<Info, Projects> value;
  bool operator==(const User&) const = default;
};

struct Project {
  ZARP_UNION_NEWTYPE(Get, std::filesystem::path);  // a project folder
  ZARP_UNION_NEWTYPE(GetById, ResourceId);
  ZARP_UNION_NEWTYPE(Path, ResourceId);
  ZARP_UNION_NEWTYPE(GetMany, std::vector<std::filesystem::path>);  // project folders
  ZARP_UNION_NEWTYPE(Resources, ResourceId);
  std::variant<Get, GetById, Path, GetMany, Resources> value;
  bool operator==(const Project&) const = default;
};

}  // namespace query

struct Query {
  ZARP_UNION_NEWTYPE(Config, query::Config);
  ZARP_UNION_NEWTYPE(State, query::State);
  ZARP_UNION_NEWTYPE(User, query::User);
  ZARP_UNION_NEWTYPE(Project, query::Project);
  ZARP_UNION_NEWTYPE(Graph, query::Graph);
  ZARP_UNION_NEWTYPE(Container, query::Container);
  ZARP_UNION_NEWTYPE(Asset, query::Asset);
  std::variant<Config, State, User, Project, Graph, Container, Asset> value;
  bool operator==(const Query&) const = default;
};

// The query in `text`: exactly one JSON value, then only JSON white space
// (space, tab, line feed, carriage return). Fails with the reader's error.
Result<Query, json::Error> read_query(std::string_view text);

// The compact JSON text of `query`. Fails only for a path that has no UTF-8
// form ("path contains invalid UTF-8 characters").
Result<std::string, json::Error> write_query(const Query& query);

}  // namespace zarp::project_daemon

namespace zarp::json {

ZARP_JSON_CODEC(project_daemon::TextCondition);
ZARP_JSON_CODEC(project_daemon::Metadatum);
ZARP_JSON_CODEC(project_daemon::ContainerQuery);
ZARP_JSON_CODEC(project_daemon::AssetQuery);
ZARP_JSON_CODEC(project_daemon::query::Config);
ZARP_JSON_CODEC(project_daemon::query::State);
ZARP_JSON_CODEC(project_daemon::query::User);
ZARP_JSON_CODEC(project_daemon::query::Project);
ZARP_JSON_CODEC(project_daemon::query::Graph);
ZARP_JSON_CODEC(project_daemon::query::Container);
ZARP_JSON_CODEC(project_daemon::query::Asset);
ZARP_JSON_CODEC(project_daemon::Query);

}  // namespace zarp::json
