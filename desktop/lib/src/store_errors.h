// The local store's error as the desktop shows it: by its debug text only,
// inside the message of a project-creation or project-initialization failure
// ("Could not initialize the project: " followed by the text) and in reports
// of broken expectations. It has no JSON form.
//
// The model's errors inside it (`Core`) are the model's own types
// (core/src/project/model_error.h), and building container folders is the
// store's own `local::Build`; this header adds only the variants that the
// store's other failures show, by the shape conventions of
// core/src/project/debug.h (Load, ContainerBuild(Save(NotFound)),
// InvalidPath("/a", "text")). Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "core/src/project/model_error.h"
#include "local/src/project/container_tree.h"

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
  ZARP_NEWTYPE_VARIANT(Core, ModelError);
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
