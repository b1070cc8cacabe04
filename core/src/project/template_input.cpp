// The JSON forms of what a spreadsheet template reads: which assets, and how
// their data is laid out. Compiled apart from the analysis records.
#include "core/src/project/analysis.h"

#include "core/src/project/debug.h"

namespace zarp::json {

namespace {
// The array holds no types, so a name can be tied to an alternative of ColumnSelector by its
// position alone. Reordering the names would change which JSON name stands for which alternative.
constexpr std::array<std::string_view, 2> kColumnSelectorNames = {"Name", "Index"};
constexpr std::array<std::string_view, 2> kColumnsSpecNames = {"Header", "Indices"};
// The same two words return as the titles in the debug writer at the end, so a rename has to be
// made in both places to keep the JSON and the debug text alike.
constexpr std::array<std::string_view, 2> kDataSelectionNames = {"Spreadsheet", "ExcelWorkbook"};
using ColumnSelectorCodec = VariantUnionCodec<ColumnSelector, kColumnSelectorNames>;
using ColumnsSpecCodec = VariantUnionCodec<ColumnsSpec, kColumnsSpecNames>;
using DataSelectionCodec = VariantUnionCodec<DataSelection, kDataSelectionNames, true>;
}  // namespace

ZARP_JSON_DEFINE_CODEC(ColumnSelectorCodec, ColumnSelector)
ZARP_JSON_DEFINE_CODEC(ColumnsSpecCodec, ColumnsSpec)

template <>
struct RecordInfo<StandardSearchFilter> {
  using R = StandardSearchFilter;
  static constexpr std::string_view name = "StandardSearchFilter";
  // Each Field ties a JSON key to a member pointer, so renaming a C++ member means changing only
  // the pointer, while changing a string changes the JSON form. Here name and kind carry
  // with_default(); the other three do not.
  static constexpr auto fields =
      std::tuple{Field{"rid", &R::rid}, Field{"name", &R::name}.with_default(), Field{"kind", &R::kind}.with_default(),
                 Field{"tags", &R::tags}, Field{"metadata", &R::metadata}};
};
ZARP_JSON_DEFINE_RECORD(StandardSearchFilter)

template <>
struct RecordInfo<Spreadsheet> {
  // Longer than the plain "Spreadsheet" wanted in debug text, which is why the debug writer passes
  // a title of its own.
  static constexpr std::string_view name = "variant DataSelection::Spreadsheet";
  static constexpr auto fields = std::tuple{Field{"columns", &Spreadsheet::columns},
                                            Field{"skip_rows", &Spreadsheet::skip_rows},
                                            Field{"comment", &Spreadsheet::comment}};
};
ZARP_JSON_DEFINE_RECORD(Spreadsheet)

template <>
struct RecordInfo<ExcelWorkbook> {
  static constexpr std::string_view name = "variant DataSelection::ExcelWorkbook";
  static constexpr auto fields = std::tuple{Field{"sheet", &ExcelWorkbook::sheet},
                                            Field{"columns", &ExcelWorkbook::columns},
                                            Field{"skip_rows", &ExcelWorkbook::skip_rows}};
};
ZARP_JSON_DEFINE_RECORD(ExcelWorkbook)

ZARP_JSON_DEFINE_CODEC(DataSelectionCodec, DataSelection)

template <>
struct RecordInfo<InputParameters> {
  static constexpr std::string_view name = "InputParameters";
  static constexpr auto fields = std::tuple{Field{"asset_filter", &InputParameters::asset_filter},
                                            Field{"data_selection", &InputParameters::data_selection}};
};
ZARP_JSON_DEFINE_RECORD(InputParameters)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(StandardSearchFilter)
ZARP_DEBUG_DEFINE_RECORD(InputParameters)

// The selection's debug text names its variant, not the variant's record.
namespace zarp {
void debug::Debug<DataSelection>::write(std::string& out, const DataSelection& d) {
  if (const Spreadsheet* s = std::get_if<Spreadsheet>(&d.value)) return write_declared(out, *s, "Spreadsheet");
  // Reached when get_if gave null. std::get throws std::bad_variant_access for anything but an
  // ExcelWorkbook, so a further alternative of DataSelection would need its own branch above this
  // line.
  write_declared(out, std::get<ExcelWorkbook>(d.value), "ExcelWorkbook");
}
}  // namespace zarp
