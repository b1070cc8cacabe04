// The daemon's own error enumerations. None travels to a peer: they are
// written only as text, in reports of broken invariants and of unhandled
// cases ("not yet implemented: " followed directly by the error's text,
// see not_handled). Every one prints in the one debug form of
// core/src/project/debug.h: a unit variant by its name, a variant with one
// value as Name(value), named fields as Name { a: x, b: y }, texts quoted
// and escaped.
//
// Plain values; pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/src/project/debug.h"
#include "core/src/project/io_serde.h"
#include "local/src/common/io_error.h"
#include "local/src/project/container.h"

namespace zarp {

// The error of applying an action to the daemon state.
enum class StateActionError { InvalidTransition, DoesNotExist };

// "InvalidTransition" or "DoesNotExist".
std::string describe(StateActionError e);

// The text of an error of the model or the local store, already rendered in
// the debug form; it prints as it is, unquoted.
struct ErrorText {
  std::string text;
  bool operator==(const ErrorText&) const = default;
};

// The only socket kind the daemon names in its errors.
struct SocketKind {
  ZARP_UNIT_VARIANT(REP);
  std::variant<REP> value;
  bool operator==(const SocketKind&) const = default;
};

// The daemon's general error.
struct DaemonError {
  ZARP_UNIT_VARIANT(ContextDoesNotExist);
  ZARP_NEWTYPE_VARIANT(ZMQ, std::string);
  ZARP_NEWTYPE_VARIANT(SocketDoesNotExist, SocketKind);
  ZARP_NEWTYPE_VARIANT(SettingsError, std::string);
  ZARP_NEWTYPE_VARIANT(Core, ErrorText);
  ZARP_NEWTYPE_VARIANT(Local, ErrorText);
  ZARP_NEWTYPE_VARIANT(TrashError, std::string);
  ZARP_NEWTYPE_VARIANT(Database, std::string);
  ZARP_UNIT_VARIANT(OutOfSync);
  ZARP_NEWTYPE_VARIANT(IoSerde, zarp::IoSerde);
  struct Deserialize {
    static constexpr std::string_view name = "Deserialize";
    std::string message;
    std::string error;
    static constexpr auto fields() {
      return std::tuple{json::Field{"message", &Deserialize::message}, json::Field{"error", &Deserialize::error}};
    }
    bool operator==(const Deserialize&) const = default;
  };
  std::variant<ContextDoesNotExist, ZMQ, SocketDoesNotExist, SettingsError, Core, Local, TrashError, Database,
               OutOfSync, IoSerde, Deserialize>
      value;
  bool operator==(const DaemonError&) const = default;
};

// The error's debug text, e.g. `Deserialize { message: "a \"b\"", error: "e" }`.
std::string describe(const DaemonError& e);

// The errors of the graph builder's record pass over an arrived folder tree,
// one per folder that failed.
struct LoadOrSaveError {
  ZARP_NEWTYPE_VARIANT(Load, zarp::IoSerde);
  ZARP_NEWTYPE_VARIANT(Save, local::IoError);
  std::variant<Load, Save> value;
  bool operator==(const LoadOrSaveError&) const = default;
};

struct ContainerPropertiesAssets {
  static constexpr std::string_view name = "ContainerPropertiesAssets";
  std::optional<LoadOrSaveError> properties;
  std::optional<LoadOrSaveError> assets;
  static constexpr auto fields() {
    return std::tuple{json::Field{"properties", &ContainerPropertiesAssets::properties},
                      json::Field{"assets", &ContainerPropertiesAssets::assets}};
  }
  bool operator==(const ContainerPropertiesAssets&) const = default;
};

struct GraphFolderError {
  // Saving the record files of a new container failed.
  ZARP_NEWTYPE_VARIANT(CreateContainer, local::ContainerSaveError);
  // Giving an existing container's records new identifiers failed.
  ZARP_NEWTYPE_VARIANT(Reassign, ContainerPropertiesAssets);
  std::variant<CreateContainer, Reassign> value;
  bool operator==(const GraphFolderError&) const = default;
};

using GraphFolderErrors = std::vector<std::pair<std::filesystem::path, GraphFolderError>>;

std::string describe(const GraphFolderError& e);

// Throws BrokenInvariant("not yet implemented: " + error_text): the report
// of a case the daemon has no handling for.
[[noreturn]] void not_handled(std::string_view error_text);

}  // namespace zarp

namespace zarp::debug {

template <>
struct Debug<StateActionError> {
  static void write(std::string& out, StateActionError e) { out += describe(e); }
};
template <>
struct Debug<ErrorText> {
  static void write(std::string& out, const ErrorText& e) { out += e.text; }
};
// IoError prints as its kind, like every input/output error of the daemon.
template <>
struct Debug<local::IoError> {
  static void write(std::string& out, const local::IoError& e) { debug::write(out, e.kind); }
};
template <>
struct Debug<local::ContainerSaveError::CreateDir> {
  static void write(std::string& out, const local::ContainerSaveError::CreateDir& e) {
    write_tuple(out, "CreateDir", e.error);
  }
};
template <>
struct Debug<local::ContainerSaveError::SaveFiles> {
  static void write(std::string& out, const local::ContainerSaveError::SaveFiles& e) {
    StructWriter(out, "SaveFiles").field("properties", e.properties).field("assets", e.assets).field("settings", e.settings).finish();
  }
};
template <>
struct Debug<local::ContainerSaveError> {
  static void write(std::string& out, const local::ContainerSaveError& e) {
    std::visit([&](const auto& v) { debug::write(out, v); }, e.value);
  }
};

}  // namespace zarp::debug
