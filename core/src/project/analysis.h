// Analyses: the programs a project registers to run over its containers.
//
// `AnalysisKind` holds one analysis: a `Script` (run by an interpreter) or an
// `ExcelTemplate` (a workbook that the external template runner fills). It is
// a union tagged by the key "type" inside its own object; the "type" entry
// may stand anywhere when read, and is written first. Its array form has the
// tag first, then the variant's fields. Every record inside an analysis is
// read from the buffered copy the union's reader makes, whatever path
// brought the analysis (a file, an update batch, a reply tree).
//
// A project's "analyses.json" is an `AnalysisList`: a JSON array of
// `AnalysisKind` objects, written pretty ("[]" for none).
//
// A text condition of a `StandardSearchFilter` has three states, held as an
// optional text: none (written null), the empty condition (written ""), or a
// text. The empty condition survives a save.
//
// Writing fails only for a path that is not UTF-8 ("path contains invalid
// UTF-8 characters") or a metadata quantity that is not finite. Plain values;
// pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/src/project/asset.h"
#include "core/src/project/identifiers.h"
#include "core/src/project/metadata.h"

namespace zarp {

// ------------------------------------------------------------------ scripts

enum class ScriptLang { Python, R };

struct UnknownLanguage;

// The language of a script extension: "py" is Python and "r" is R, in any
// ASCII letter case; anything else is none.
std::optional<ScriptLang> script_lang_from_extension(std::string_view extension);
// The extensions scripts are recognised by: "py", "r".
std::vector<std::string_view> supported_script_extensions();

struct ScriptEnv {
  ScriptLang language = ScriptLang::Python;
  std::string cmd;                         // the program that runs the script
  std::vector<std::string> args;           // passed after the script's path
  std::map<std::string, std::string> env;  // set for the script's process

  // The default environment of the script file `path`, by the extension of
  // its last component (the text after its last "."; a name that only begins
  // with "." has none): "python3" or "Rscript", no arguments, no variables.
  // Fails with UnknownLanguage.
  static Result<ScriptEnv, UnknownLanguage> from_path(const std::filesystem::path& path);
  bool operator==(const ScriptEnv&) const = default;
};

// The error of new_script_for_path: the file name's extension as written
// (bytes that are not UTF-8 replaced by U+FFFD), or none when it has none.
struct UnknownLanguage {
  std::optional<std::string> extension;
  bool operator==(const UnknownLanguage&) const = default;
};

struct Script {
  ResourceId rid;
  std::filesystem::path path;  // relative to the project's analysis folder, stored as given
  std::optional<std::string> name;
  std::optional<std::string> description;
  ScriptEnv env;
  std::optional<ResourceId> creator;
  Timestamp created;

  // ScriptEnv::from_path of the file name `file_name`.
  static Result<ScriptEnv, UnknownLanguage> language_program(const std::filesystem::path& file_name) {
    return ScriptEnv::from_path(file_name);
  }
  bool operator==(const Script&) const = default;
};

// Whether a file named `file_name` is a script: its extension is "py" or "r"
// in any ASCII letter case (".py" alone has no extension).
bool is_script_file_name(const std::filesystem::path& file_name);

// The Script of a newly added script file at `path` (relative to the
// analysis folder, kept unchanged): a new random id, created now, no name,
// description or creator. Fails with UnknownLanguage when the last component
// has no known extension (none when there is no last name component).
Result<Script, UnknownLanguage> new_script_for_path(const std::filesystem::path& path);

std::string describe(const UnknownLanguage& e);

// ------------------------------------------------------------------ spreadsheet templates

enum class DataLabelAction { None, Insert, Replace };

// The template runner's option text: "none", "insert" or "replace".
std::string_view option_text(DataLabelAction action);

// A sheet of a workbook, by name or by position.
struct ColumnSelector {
  std::variant<std::string, uint32_t> value;  // Name | Index

  static ColumnSelector name(std::string n) { return ColumnSelector{std::move(n)}; }
  static ColumnSelector index(uint32_t i) { return ColumnSelector{i}; }
  bool operator==(const ColumnSelector&) const = default;
};

// The data columns, by header texts or by position.
struct ColumnsSpec {
  std::variant<std::vector<std::vector<std::string>>, std::vector<uint32_t>> value;  // Header | Indices

  static ColumnsSpec header(std::vector<std::vector<std::string>> h) { return ColumnsSpec{std::move(h)}; }
  static ColumnsSpec indices(std::vector<uint32_t> i) { return ColumnsSpec{std::move(i)}; }
  bool operator==(const ColumnsSpec&) const = default;
};

// Two bounds, unrelated to each other as far as the system is concerned.
struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const Range&) const = default;
};

struct WorkbookRange {
  ColumnSelector sheet;
  Range range;
  bool operator==(const WorkbookRange&) const = default;
};

struct TemplateParameters {
  std::filesystem::path path;  // the workbook, relative to the analysis folder
  WorkbookRange replace_range;
  DataLabelAction data_label_action = DataLabelAction::None;
  bool operator==(const TemplateParameters&) const = default;
};

// Which assets feed a template: every field is an optional condition.
struct StandardSearchFilter {
  std::optional<ResourceId> rid;
  std::optional<std::string> name;  // "" is the empty condition, not none
  std::optional<std::string> kind;  // "" is the empty condition, not none
  std::optional<std::set<std::string>> tags;
  std::optional<Metadata> metadata;
  bool operator==(const StandardSearchFilter&) const = default;
};

struct Spreadsheet {
  ColumnsSpec columns;
  uint32_t skip_rows = 0;
  std::optional<json::Character> comment;
  bool operator==(const Spreadsheet&) const = default;
};

struct ExcelWorkbook {
  ColumnSelector sheet;
  ColumnsSpec columns;
  uint32_t skip_rows = 0;
  bool operator==(const ExcelWorkbook&) const = default;
};

// How the data inside the selected files is laid out.
struct DataSelection {
  std::variant<Spreadsheet, ExcelWorkbook> value;
  bool operator==(const DataSelection&) const = default;
};

struct InputParameters {
  StandardSearchFilter asset_filter;
  DataSelection data_selection;
  bool operator==(const InputParameters&) const = default;
};

struct OutputParameters {
  std::filesystem::path path;  // the file the run writes, passed on unresolved
  AssetProperties properties;  // meant for the asset the file becomes
  bool operator==(const OutputParameters&) const = default;
};

struct ExcelTemplate {
  ResourceId rid;
  std::optional<std::string> name;
  std::optional<std::string> description;
  TemplateParameters template_parameters;  // key "template"
  InputParameters input;
  OutputParameters output;
  std::filesystem::path python_exe;
  bool operator==(const ExcelTemplate&) const = default;
};

// ------------------------------------------------------------------ the union

struct AnalysisKind {
  std::variant<Script, ExcelTemplate> value;

  const ResourceId& rid() const;
  const Script* if_script() const { return std::get_if<Script>(&value); }
  const ExcelTemplate* if_template() const { return std::get_if<ExcelTemplate>(&value); }
  bool operator==(const AnalysisKind&) const = default;
};

// The content of "analyses.json".
using AnalysisList = std::vector<AnalysisKind>;
// A project's analyses by id.
using AnalysisMap = std::map<ResourceId, AnalysisKind>;

// The analyses of a list by id; of two with one id the later stays.
AnalysisMap to_analysis_map(AnalysisList list);
// The analyses of a map in id order.
AnalysisList to_analysis_list(const AnalysisMap& map);

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(ScriptLang);
ZARP_JSON_CODEC(ScriptEnv);
ZARP_JSON_CODEC(Script);
ZARP_JSON_CODEC(DataLabelAction);
ZARP_JSON_CODEC(ColumnSelector);
ZARP_JSON_CODEC(ColumnsSpec);
ZARP_JSON_CODEC(Range);
ZARP_JSON_CODEC(WorkbookRange);
ZARP_JSON_CODEC(TemplateParameters);
// In array form "name" and "kind" may be left off (they fall back to none);
// "rid", "tags" and "metadata" may not.
ZARP_JSON_CODEC(StandardSearchFilter);
ZARP_JSON_CODEC(Spreadsheet);
ZARP_JSON_CODEC(ExcelWorkbook);
ZARP_JSON_CODEC(DataSelection);
ZARP_JSON_CODEC(InputParameters);
ZARP_JSON_CODEC(OutputParameters);
ZARP_JSON_CODEC(ExcelTemplate);
ZARP_JSON_CODEC(AnalysisKind);
ZARP_JSON_CODEC(AnalysisList);

}  // namespace zarp::json
