#include "core/src/project/flag.h"

#include <algorithm>
#include <iterator>

namespace zarp {

Flag Flag::create(Severity severity, std::string message, std::optional<Source> source) {
  return Flag{ResourceId::new_v4(), severity, std::move(message), std::move(source)};
}

namespace {

// The end of the path's components, without the empty one that a trailing
// separator gives.
std::filesystem::path::iterator components_end(const std::filesystem::path& p) {
  auto end = p.end();
  if (end != p.begin() && std::prev(end)->empty()) --end;
  return end;
}

}  // namespace

bool ResourcePathLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  return std::lexicographical_compare(
      a.begin(), components_end(a), b.begin(), components_end(b),
      [](const std::filesystem::path& x, const std::filesystem::path& y) { return x.native() < y.native(); });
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
