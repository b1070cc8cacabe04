// The argument records that the front end sends with its commands, and the
// readers the command dispatcher applies to them before a command runs.
//
// `AddFsGraphResourceData` (argument "resources" of add_file_system_resources)
// and `AddFsAnalysisResourceData` (argument "resources" of
// project_add_analyses) name a file or folder to bring into a project and
// how (`FsResourceAction`). Both are read from the in-memory JSON value of the
// call's arguments, in object or array form; the list keeps the order in
// which the front end sent the entries. The two property arguments are read
// from that value too: container_properties_update's "properties" is a
// `ContainerProperties` object, asset_properties_update's "properties" is a
// JSON string whose text is an `AssetProperties` object.
//
// Paths are taken unchanged: confining them to the project is the command's
// business. Every reader returns the first error and no partial value. Plain
// values; pure functions; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/asset.h"
#include "core/src/project/container.h"
#include "core/src/project/identifiers.h"

namespace zarp::desktop {

// How a file or folder enters the project. The commands carry out Move and
// Copy only; Reference is read but refused by them.
enum class FsResourceAction { Move, Copy, Reference };

struct AddFsGraphResourceData {
  ResourceId project;
  std::filesystem::path path;    // absolute path of the file or folder to add
  std::filesystem::path parent;  // container path of the receiving container ("/" is the root)
  FsResourceAction action = FsResourceAction::Copy;
  bool operator==(const AddFsGraphResourceData&) const = default;
};

struct AddFsAnalysisResourceData {
  std::filesystem::path path;    // absolute path of the analysis file to add
  std::filesystem::path parent;  // folder inside the project's analysis folder, beginning with "/"
  FsResourceAction action = FsResourceAction::Copy;
  bool operator==(const AddFsAnalysisResourceData&) const = default;
};

// The "resources" argument of add_file_system_resources: a JSON array (an
// empty one is an empty list). Fails with the reader's message, for example
// "invalid type: map, expected a sequence" for a single object.
Result<std::vector<AddFsGraphResourceData>, json::Error> read_graph_resources(const json::Value& arg);
// The "resources" argument of project_add_analyses, read the same way.
Result<std::vector<AddFsAnalysisResourceData>, json::Error> read_analysis_resources(const json::Value& arg);
// The "properties" argument of container_properties_update.
Result<ContainerProperties, json::Error> read_container_properties_arg(const json::Value& arg);
// The "properties" argument of asset_properties_update: a JSON string whose
// whole text is one AssetProperties object (only blanks may follow it).
// Fails with "invalid type: ..., expected a string" when the argument is not a
// string, and with the text reader's message and position otherwise.
Result<AssetProperties, json::Error> read_asset_properties_arg(const json::Value& arg);

// The rejection of a call whose argument cannot be read:
// "invalid args `key` for command `command`: message".
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message);

}  // namespace zarp::desktop

namespace zarp::json {

template <>
struct EnumInfo<desktop::FsResourceAction> {
  static constexpr std::array<std::string_view, 3> names = {"Move", "Copy", "Reference"};
};
ZARP_JSON_CODEC(desktop::FsResourceAction);
ZARP_JSON_CODEC(desktop::AddFsGraphResourceData);
ZARP_JSON_CODEC(desktop::AddFsAnalysisResourceData);

}  // namespace zarp::json
