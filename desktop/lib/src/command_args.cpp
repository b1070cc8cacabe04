/*
 * Turns the JSON arguments of front-end commands into typed records and words the rejection when
 * that fails. The tables in the first half tie JSON keys to struct members, and the generic reader
 * behind the list functions works from them. Readers hand its error back unchanged, leaving the
 * caller to add key and command through the message builder.
 */
#include "desktop/lib/src/command_args.h"

namespace zarp::json {

using FsResourceActionCodec = EnumCodec<desktop::FsResourceAction>;
ZARP_JSON_DEFINE_CODEC(FsResourceActionCodec, desktop::FsResourceAction)

template <>
struct RecordInfo<desktop::AddFsGraphResourceData> {
  using R = desktop::AddFsGraphResourceData;
  static constexpr std::string_view name = "AddFsGraphResourceData";
  // The quoted keys are what the front end has to send; renaming a member leaves them as they are,
  // while changing a key breaks its callers.
  static constexpr auto fields = std::tuple{Field{"project", &R::project}, Field{"path", &R::path},
                                            Field{"parent", &R::parent}, Field{"action", &R::action}};
};
ZARP_JSON_DEFINE_RECORD(desktop::AddFsGraphResourceData)

template <>
struct RecordInfo<desktop::AddFsAnalysisResourceData> {
  using R = desktop::AddFsAnalysisResourceData;
  static constexpr std::string_view name = "AddFsAnalysisResourceData";
  static constexpr auto fields =
      std::tuple{Field{"path", &R::path}, Field{"parent", &R::parent}, Field{"action", &R::action}};
};
ZARP_JSON_DEFINE_RECORD(desktop::AddFsAnalysisResourceData)

}  // namespace zarp::json

namespace zarp::desktop {

Result<std::vector<AddFsGraphResourceData>, json::Error> read_graph_resources(const json::Value& arg) {
  return json::from_value<std::vector<AddFsGraphResourceData>>(arg);
}

Result<std::vector<AddFsAnalysisResourceData>, json::Error> read_analysis_resources(const json::Value& arg) {
  return json::from_value<std::vector<AddFsAnalysisResourceData>>(arg);
}

Result<ContainerProperties, json::Error> read_container_properties_arg(const json::Value& arg) {
  return json::from_value<ContainerProperties>(arg);
}

Result<AssetProperties, json::Error> read_asset_properties_arg(const json::Value& arg) {
  // Two stages: the argument must be a string, then its text is parsed as JSON of its own. An
  // object passed directly is refused here.
  const std::string* text = arg.if_string();
  if (!text) return Err{json::Error{json::invalid_type(arg.unexpected(), "a string"), std::nullopt, 0}};
  return json::decode<AssetProperties>(*text);
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view message) {
  std::string out = "invalid args `";
  // Appended because std::string has no operator+ for a string_view before C++26. The parts go in
  // verbatim: "user", "create_project" and "m" give "invalid args `user` for command
  // `create_project`: m".
  out.append(key);
  out += "` for command `";
  out.append(command);
  out += "`: ";
  out.append(message);
  return out;
}

}  // namespace zarp::desktop
