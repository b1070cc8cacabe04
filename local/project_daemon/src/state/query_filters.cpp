// The search filters of the Container and Asset searches and their three-
// state text conditions.
#include "local/project_daemon/src/state/query_request.h"

namespace zarp::json {

using project_daemon::AssetQuery;
using project_daemon::ContainerQuery;
using project_daemon::Metadatum;
using project_daemon::TextCondition;

namespace {

// null: no condition; "": the property must be unset; a text: must equal it.
struct TextConditionCodec {
  template <class In>
  static Result<TextCondition, Error> read(In& in) {
    // Null has to be caught before the string read. It leaves the outer optional empty.
    if (in.peek() == Kind::Null) {
      ZARP_TRY(in.null("null"));
      return TextCondition();
    }
    std::string text = ZARP_TRY(in.string("a string"));
    // Engages the outer optional around an empty inner one. A bare nullopt here would leave the
    // outer one empty and mean no condition at all.
    if (text.empty()) return TextCondition(std::optional<std::string>());
    return TextCondition(std::move(text));
  }
  template <class Out>
  static void write(Out& out, const TextCondition& condition) {
    // The reverse of read: an empty outer optional becomes null, and an empty inner one becomes
    // "", which read turns back into the same state.
    if (!condition)
      out.write_null();
    else
      out.write_string(condition->value_or(std::string()));
  }
};

}  // namespace

template <>
struct RecordInfo<Metadatum> {
  static constexpr std::string_view name = "Metadatum";
  static constexpr auto fields = std::tuple{Field{"key", &Metadatum::key}, Field{"value", &Metadatum::value}};
};

template <>
struct RecordInfo<ContainerQuery> {
  static constexpr std::string_view name = "ContainerQuery";
  // The name here is a plain optional text, not a TextCondition, so "" asks for an empty name. In
  // AssetQuery below, the name has the three states and "" asks for an unset one.
  static constexpr auto fields =
      std::tuple{Field{"name", &ContainerQuery::name}, Field{"kind", &ContainerQuery::kind},
                 Field{"tags", &ContainerQuery::tags}, Field{"metadata", &ContainerQuery::metadata}};
};

template <>
struct RecordInfo<AssetQuery> {
  static constexpr std::string_view name = "AssetQuery";
  static constexpr auto fields = std::tuple{Field{"name", &AssetQuery::name}, Field{"kind", &AssetQuery::kind},
                                            Field{"tags", &AssetQuery::tags}, Field{"metadata", &AssetQuery::metadata},
                                            Field{"path", &AssetQuery::path}};
};

ZARP_JSON_DEFINE_CODEC(TextConditionCodec, TextCondition)
ZARP_JSON_DEFINE_RECORD(Metadatum)
ZARP_JSON_DEFINE_RECORD(ContainerQuery)
ZARP_JSON_DEFINE_RECORD(AssetQuery)

}  // namespace zarp::json
