// The errors of the model: the one definition of each, used by the local
// store that raises them and by the desktop that shows them. They travel by
// their debug texts (reports of broken expectations, the message of a
// project-creation failure) and, where a command sends one, by the JSON
// value that their shape gives (desktop/lib/src/error_value.h).
//
// Each type follows the shape conventions of debug.h, so its debug text is
// its shape: AlreadyExists("`Script` with same path is already present"),
// DuplicateId(ResourceId(...)), InvalidGraph("root `Node` not found"),
// NotRegistered(None, None), Serde { category: Syntax, line: 1, ... },
// FsResource { path: "/a", error: IoErrorKind(NotFound) }. `describe` gives
// that text, so a failed unwrap reports it too.
//
// Plain values; pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "core/src/project/debug.h"

namespace zarp {

struct AssetRecordError {
  ZARP_UNIT_VARIANT(PathNotSet);
  struct NotRegistered {
    static constexpr std::string_view name = "NotRegistered";
    std::tuple<std::optional<ResourceId>, std::optional<std::filesystem::path>> values;
    bool operator==(const NotRegistered&) const = default;
  };
  std::variant<PathNotSet, NotRegistered> value;
  bool operator==(const AssetRecordError&) const = default;
};

struct ProjectRecordError {
  ZARP_NEWTYPE_VARIANT(Misconfigured, std::string);
  using NotRegistered = AssetRecordError::NotRegistered;
  std::variant<Misconfigured, NotRegistered> value;
  bool operator==(const ProjectRecordError&) const = default;
};

// The error of collections of resources (the analyses of a project).
struct ResourceError {
  ZARP_NEWTYPE_VARIANT(DoesNotExist, std::string);
  ZARP_NEWTYPE_VARIANT(DuplicateId, ResourceId);
  ZARP_NEWTYPE_VARIANT(AlreadyExists, std::string);
  std::variant<DoesNotExist, DuplicateId, AlreadyExists> value;
  bool operator==(const ResourceError&) const = default;
};

// A container graph that breaks the tree's rules, or an operation the tree
// refuses; each carries its exact text ("root `Node` not found").
struct ResourceTreeError {
  ZARP_NEWTYPE_VARIANT(InvalidGraph, std::string);
  ZARP_NEWTYPE_VARIANT(IllegalOperation, std::string);
  std::variant<InvalidGraph, IllegalOperation> value;
  bool operator==(const ResourceTreeError&) const = default;
};
using InvalidGraph = ResourceTreeError::InvalidGraph;

struct ResourcePathError {
  ZARP_NEWTYPE_VARIANT(CouldNotParseMetalevel, std::string);
  std::variant<CouldNotParseMetalevel> value;
  bool operator==(const ResourcePathError&) const = default;
};

// The class of a JSON reader's failure.
struct SerdeCategory {
  ZARP_UNIT_VARIANT(Io);
  ZARP_UNIT_VARIANT(Syntax);
  ZARP_UNIT_VARIANT(Data);
  ZARP_UNIT_VARIANT(Eof);
  std::variant<Io, Syntax, Data, Eof> value;
  bool operator==(const SerdeCategory&) const = default;
};

struct ModelError {
  ZARP_NEWTYPE_VARIANT(Asset, AssetRecordError);
  ZARP_NEWTYPE_VARIANT(Project, ProjectRecordError);
  ZARP_NEWTYPE_VARIANT(Resource, ResourceError);
  ZARP_NEWTYPE_VARIANT(Graph, ResourceTreeError);
  ZARP_NEWTYPE_VARIANT(ResourcePath, ResourcePathError);
  ZARP_NEWTYPE_VARIANT(Analysis, UnknownLanguage);
  struct Serde {
    static constexpr std::string_view name = "Serde";
    SerdeCategory category;
    uint64_t line = 0;
    uint64_t column = 0;
    std::string message;
    static constexpr auto fields() {
      return std::tuple{json::Field{"category", &Serde::category}, json::Field{"line", &Serde::line},
                        json::Field{"column", &Serde::column}, json::Field{"message", &Serde::message}};
    }
    bool operator==(const Serde&) const = default;
  };
  ZARP_NEWTYPE_VARIANT(Value, std::string);
  std::variant<Asset, Project, Resource, Graph, ResourcePath, Analysis, Serde, Value> value;
  bool operator==(const ModelError&) const = default;
};

struct ContainerNotFound {
  static constexpr std::string_view name = "ContainerNotFound";
  ResourceId value;
  bool operator==(const ContainerNotFound&) const = default;
};
ZARP_UNIT_VARIANT(ProjectNotFound);

// A failure at one file-system path. Its JSON value is
// {"error": kind name, "path": path}.
struct FsResource {
  static constexpr std::string_view name = "FsResource";
  std::filesystem::path path;
  IoErrorKind error;
  static constexpr auto fields() {
    return std::tuple{json::Field{"path", &FsResource::path}, json::Field{"error", &FsResource::error}};
  }
  bool operator==(const FsResource&) const = default;
};

std::string describe(const AssetRecordError& e);
std::string describe(const ProjectRecordError& e);
std::string describe(const ResourceError& e);
std::string describe(const ResourceTreeError& e);
std::string describe(const InvalidGraph& e);
std::string describe(const ResourcePathError& e);
std::string describe(const ModelError& e);
std::string describe(const ContainerNotFound& e);
std::string describe(const ProjectNotFound& e);
std::string describe(const FsResource& e);

}  // namespace zarp
