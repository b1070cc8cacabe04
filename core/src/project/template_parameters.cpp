// The JSON forms of a spreadsheet template's workbook range and output.
// Compiled apart from the analysis records.
#include "core/src/project/analysis.h"

#include "core/src/project/debug.h"

namespace zarp::json {

template <>
struct EnumInfo<DataLabelAction> {
  // The strings carry no enumerator beside them, which leaves position as the only link, so their
  // order has to keep step with the values of DataLabelAction.
  static constexpr std::array<std::string_view, 3> names = {"None", "Insert", "Replace"};
};
ZARP_JSON_DEFINE_CODEC(EnumCodec<DataLabelAction>, DataLabelAction)

template <>
struct RecordInfo<Range> {
  static constexpr std::string_view name = "Range";
  static constexpr auto fields = std::tuple{Field{"start", &Range::start}, Field{"end", &Range::end}};
};
// C++ requires an explicit specialization to be declared before the first use that would
// instantiate it, so each RecordInfo has to stay above the macro line for its type.
ZARP_JSON_DEFINE_RECORD(Range)

template <>
struct RecordInfo<WorkbookRange> {
  static constexpr std::string_view name = "WorkbookRange";
  static constexpr auto fields =
      std::tuple{Field{"sheet", &WorkbookRange::sheet}, Field{"range", &WorkbookRange::range}};
};
ZARP_JSON_DEFINE_RECORD(WorkbookRange)

template <>
struct RecordInfo<TemplateParameters> {
  static constexpr std::string_view name = "TemplateParameters";
  static constexpr auto fields = std::tuple{Field{"path", &TemplateParameters::path},
                                            Field{"replace_range", &TemplateParameters::replace_range},
                                            Field{"data_label_action", &TemplateParameters::data_label_action}};
};
ZARP_JSON_DEFINE_RECORD(TemplateParameters)

template <>
struct RecordInfo<OutputParameters> {
  static constexpr std::string_view name = "OutputParameters";
  static constexpr auto fields =
      std::tuple{Field{"path", &OutputParameters::path}, Field{"properties", &OutputParameters::properties}};
};
ZARP_JSON_DEFINE_RECORD(OutputParameters)

}  // namespace zarp::json

// These lines stand at global scope, while the JSON macros stand inside zarp::json. Moving a line
// from one group to the other changes the namespace it expands in.
ZARP_DEBUG_DEFINE_RECORD(Range)
ZARP_DEBUG_DEFINE_RECORD(WorkbookRange)
ZARP_DEBUG_DEFINE_RECORD(TemplateParameters)
ZARP_DEBUG_DEFINE_RECORD(OutputParameters)
