// The requests of the graph, container and asset query groups, as their
// handlers take them, and the two search filters they carry.
//
// Each group is a union of its request kinds; each kind is a small record of
// the fields the client sends. Filters are plain conditions:
// * a `TextCondition` has three states: no condition (nullopt), the property
//   must be unset (an engaged optional holding nullopt), or the property must
//   equal a text;
// * every tag of `tags` must be among the record's own tags;
// * every `Metadatum` needs the key in the record's own metadata with a value
//   that matches (search_matching.h).
//
// Each kind carries its JSON name; reading and writing them is the query
// reader's business (state/query_request.h), nothing here does JSON. Plain values; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/project/identifiers.h"
#include "core/src/project/metadata.h"

namespace zarp::project_daemon {

// nullopt: no condition; {nullopt}: the property must be unset; {text}: the
// property must equal the text byte for byte.
using TextCondition = std::optional<std::optional<std::string>>;

struct Metadatum {
  std::string key;
  MetadataValue value;
  bool operator==(const Metadatum&) const = default;
};

struct ContainerQuery {
  std::optional<std::string> name;  // "" is a name that must be empty
  TextCondition kind;
  std::vector<std::string> tags;
  std::vector<Metadatum> metadata;
  bool operator==(const ContainerQuery&) const = default;
};

struct AssetQuery {
  TextCondition name;
  TextCondition kind;
  std::vector<std::string> tags;
  std::vector<Metadatum> metadata;
  std::optional<std::filesystem::path> path;  // compared with the stored path by components
  bool operator==(const AssetQuery&) const = default;
};

namespace query {

// Container ids are the `rid` of a container's stored properties; graph
// paths name a container from the data folder's root ("/" the root, "/a/b").
struct Graph {
  struct Parent {
    static constexpr std::string_view name = "Parent";
    ResourceId project;
    std::filesystem::path root;  // the container shown at the top
    ResourceId container;
    bool operator==(const Parent&) const = default;
  };
  struct Children {
    static constexpr std::string_view name = "Children";
    ResourceId project;
    ResourceId parent;
    bool operator==(const Children&) const = default;
  };
  std::variant<Parent, Children> value;
  bool operator==(const Graph&) const = default;
};

struct Container {
  struct Get {
    static constexpr std::string_view name = "Get";
    ResourceId project;
    std::filesystem::path container;
    bool operator==(const Get&) const = default;
  };
  struct GetById {
    static constexpr std::string_view name = "GetById";
    ResourceId project;
    ResourceId container;
    bool operator==(const GetById&) const = default;
  };
  struct GetForAnalysis {
    static constexpr std::string_view name = "GetForAnalysis";
    ResourceId project;
    std::filesystem::path container;
    bool operator==(const GetForAnalysis&) const = default;
  };
  struct GetByIdForAnalysis {
    static constexpr std::string_view name = "GetByIdForAnalysis";
    ResourceId project;
    ResourceId container;
    bool operator==(const GetByIdForAnalysis&) const = default;
  };
  struct SystemPathById {
    static constexpr std::string_view name = "SystemPathById";
    ResourceId project;
    ResourceId container;
    bool operator==(const SystemPathById&) const = default;
  };
  struct Search {
    static constexpr std::string_view name = "Search";
    ResourceId project;
    std::filesystem::path root;
    ContainerQuery query;
    bool operator==(const Search&) const = default;
  };
  std::variant<Get, GetById, GetForAnalysis, GetByIdForAnalysis, SystemPathById, Search> value;
  bool operator==(const Container&) const = default;
};

struct Asset {
  struct Parent {
    static constexpr std::string_view name = "Parent";
    ResourceId project;
    ResourceId asset;
    bool operator==(const Parent&) const = default;
  };
  struct Search {
    static constexpr std::string_view name = "Search";
    ResourceId project;
    std::filesystem::path root;
    AssetQuery query;
    bool operator==(const Search&) const = default;
  };
  std::variant<Parent, Search> value;
  bool operator==(const Asset&) const = default;
};

}  // namespace query
}  // namespace zarp::project_daemon
