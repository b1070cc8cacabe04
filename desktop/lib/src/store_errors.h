// The errors of the model and of the local store as the desktop shows them:
// by their debug texts only, inside the message of a project-creation or
// project-initialization failure ("Could not initialize the project: "
// followed by the text) and in reports of broken expectations. They have no
// JSON form.
//
// The model and the local store raise these failures; this header holds only
// the variants and payloads that the texts show, by the shape conventions of
// core/src/project/debug.h (Load, ContainerBuild(Save(NotFound)),
// InvalidPath("/a", "text"), Serde { category: Syntax, line: 1, ... }).
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "core/src/project/debug.h"
#include "local/src/project/container_tree.h"

namespace zarp::desktop::model {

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

struct ResourceError {
  ZARP_NEWTYPE_VARIANT(DoesNotExist, std::string);
  ZARP_NEWTYPE_VARIANT(DuplicateId, ResourceId);
  ZARP_NEWTYPE_VARIANT(AlreadyExists, std::string);
  std::variant<DoesNotExist, DuplicateId, AlreadyExists> value;
  bool operator==(const ResourceError&) const = default;
};

struct ResourceTreeError {
  ZARP_NEWTYPE_VARIANT(InvalidGraph, std::string);
  ZARP_NEWTYPE_VARIANT(IllegalOperation, std::string);
  std::variant<InvalidGraph, IllegalOperation> value;
  bool operator==(const ResourceTreeError&) const = default;
};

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

// The model's error (the core error of the store's `Core` variant).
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

}  // namespace zarp::desktop::model

namespace zarp::desktop::store {

using PathText = std::tuple<std::filesystem::path, std::string>;

struct UsersError {
  ZARP_NEWTYPE_VARIANT(DuplicateEmail, std::string);
  ZARP_NEWTYPE_VARIANT(InvalidEmail, std::string);
  std::variant<DuplicateEmail, InvalidEmail> value;
  bool operator==(const UsersError&) const = default;
};

struct AssetError {
  ZARP_NEWTYPE_VARIANT(PathNotAContainer, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(FileAlreadyAsset, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(ContainerNotFound, std::filesystem::path);
  struct InvalidPath {
    static constexpr std::string_view name = "InvalidPath";
    PathText values;
    bool operator==(const InvalidPath&) const = default;
  };
  ZARP_NEWTYPE_VARIANT(IncompatibleAction, std::string);
  std::variant<PathNotAContainer, FileAlreadyAsset, ContainerNotFound, InvalidPath, IncompatibleAction> value;
  bool operator==(const AssetError&) const = default;
};

struct ContainerError {
  ZARP_NEWTYPE_VARIANT(InvalidChildPath, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(PathNotAContainer, std::filesystem::path);
  ZARP_UNIT_VARIANT(ContainerNameConflict);
  std::variant<InvalidChildPath, PathNotAContainer, ContainerNameConflict> value;
  bool operator==(const ContainerError&) const = default;
};

struct ProjectError {
  ZARP_NEWTYPE_VARIANT(DuplicatePath, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(PathNotAProjectRoot, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(PathNotInProject, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(PathNotAResource, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(PathNotRegistered, std::filesystem::path);
  std::variant<DuplicatePath, PathNotAProjectRoot, PathNotInProject, PathNotAResource, PathNotRegistered> value;
  bool operator==(const ProjectError&) const = default;
};

struct SettingsFileError {
  ZARP_NEWTYPE_VARIANT(CouldNotLoad, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(CouldNotSave, std::filesystem::path);
  std::variant<CouldNotLoad, CouldNotSave> value;
  bool operator==(const SettingsFileError&) const = default;
};

// The store's own error of building container folders.
using ContainerBuildError = local::Build;

ZARP_UNIT_VARIANT(InvalidSetting);

// The local store's error.
struct Error {
  ZARP_NEWTYPE_VARIANT(Core, model::ModelError);
  ZARP_NEWTYPE_VARIANT(InvalidPath, std::filesystem::path);
  ZARP_NEWTYPE_VARIANT(SettingsValidationError, store::InvalidSetting);
  ZARP_NEWTYPE_VARIANT(Users, UsersError);
  ZARP_NEWTYPE_VARIANT(Io, ErrorKind);
  ZARP_NEWTYPE_VARIANT(IoSerde, zarp::IoSerde);
  ZARP_NEWTYPE_VARIANT(AssetError, store::AssetError);
  ZARP_NEWTYPE_VARIANT(ContainerError, store::ContainerError);
  ZARP_NEWTYPE_VARIANT(Project, ProjectError);
  ZARP_NEWTYPE_VARIANT(SettingsFileError, store::SettingsFileError);
  ZARP_UNIT_VARIANT(Load);
  ZARP_NEWTYPE_VARIANT(ContainerBuild, ContainerBuildError);
  std::variant<Core, InvalidPath, SettingsValidationError, Users, Io, IoSerde, AssetError, ContainerError, Project,
               SettingsFileError, Load, ContainerBuild>
      value;
  bool operator==(const Error&) const = default;
};

}  // namespace zarp::desktop::store
