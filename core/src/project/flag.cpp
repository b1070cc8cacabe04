#include "core/src/project/flag.h"

namespace zarp {

Flag Flag::create(Severity severity, std::string message, std::optional<Source> source) {
  return Flag{ResourceId::new_v4(), severity, std::move(message), std::move(source)};
}

namespace {

bool ends_in_separator(const std::filesystem::path& p) {
  return !p.empty() && !p.has_filename() && p.has_relative_path();
}

// The path without the empty last component that a trailing separator
// gives: "a/b/" as "a/b".
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
  std::filesystem::path out;
  for (auto it = p.begin(); it != p.end(); ++it)
    if (!it->empty()) out /= *it;
  return out;
}

}  // namespace

bool ResourcePathLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  // path::compare already goes component by component; only a trailing
  // separator makes a component of its own.
  if (!ends_in_separator(a) && !ends_in_separator(b)) return a.compare(b) < 0;
  return without_trailing_separator(a).compare(without_trailing_separator(b)) < 0;
}

ContainerFlags to_container_flags(const FlagMap& file) {
  return ContainerFlags(file.begin(), file.end());
}

}  // namespace zarp

namespace zarp::json {

template <>
struct RecordInfo<Source> {
  static constexpr std::string_view name = "Source";
  static constexpr auto fields = std::tuple{Field{"script", &Source::script},
                                            Field{"line", &Source::line}.with_default().omit_if_none()};
};
ZARP_JSON_DEFINE_RECORD(Source)

template <>
struct RecordInfo<Flag> {
  static constexpr std::string_view name = "Flag";
  static constexpr auto fields =
      std::tuple{Field{"id", &Flag::id}, Field{"severity", &Flag::severity}, Field{"message", &Flag::message},
                 Field{"source", &Flag::source}.with_default().omit_if_none()};
};
ZARP_JSON_DEFINE_RECORD(Flag)

}  // namespace zarp::json
