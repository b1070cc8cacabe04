/*
 * Translates an Excel template analysis into the command line that starts the Python template
 * module. The arguments are appended in a fixed order: module, workbook and sheet, then the
 * options for range, output, input format, columns, filter and output properties. A setting that
 * has no option here refuses the command instead of being dropped. The checks sit between the
 * appends, so a refusal shows the command as far as it had been built.
 */
#include "local/runner/src/template_command.h"

#include "core/src/json/utf8.h"

namespace zarp::runner {
namespace {

// Appends the option of a text condition: nothing when unset, the option
// with two apostrophes for the empty condition (so that the module sees a
// value at all), else the option with the text.
void add_condition(std::vector<std::string>& args, std::string_view option, const std::optional<std::string>& value) {
  if (!value) return;
  args.push_back(std::string(option) + (value->empty() ? std::string("''") : *value));
}

// Unlike add_condition, an empty text is passed as it is: an empty name gives "--output-name="
// with nothing after the sign.
void add_optional(std::vector<std::string>& args, std::string_view option, const std::optional<std::string>& value) {
  if (value) args.push_back(std::string(option) + *value);
}

}  // namespace

// None means that the columns are not given as indices. An empty index list is a valid result with
// no texts.
std::optional<std::vector<std::string>> column_index_arguments(const ColumnsSpec& columns) {
  const auto* indices = std::get_if<std::vector<uint32_t>>(&columns.value);
  if (!indices) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(indices->size());
  for (uint32_t i : *indices) texts.push_back(std::to_string(i));
  return texts;
}

Result<ProcessCommand, CommandRefusal> excel_template_command(const ExcelTemplate& analysis) {
  ProcessCommand command;
  command.program = analysis.python_exe.string();
  // Captures command by reference, so the text reflects the arguments present at the time of the
  // call. A refusal over the sheet, for instance, shows the program alone.
  auto refuse = [&](ErrorKind kind) { return Err{CommandRefusal{command_text(command), kind}}; };
  const TemplateParameters& parameters = analysis.template_parameters;
  const auto* sheet = std::get_if<std::string>(&parameters.replace_range.sheet.value);
  if (!sheet) return refuse(ErrorKind::Unsupported);

  std::vector<std::string>& args = command.args;
  args = {"-m", std::string(kTemplateRunnerModule)};
  const std::string& template_path = parameters.path.native();
  // A lossy path would name another file.
  if (!json::is_valid_utf8(template_path)) return refuse(ErrorKind::InvalidInput);
  args.push_back(template_path);
  args.push_back(*sheet);
  args.push_back("--replace-start=" + std::to_string(parameters.replace_range.range.start));
  args.push_back("--replace-end=" + std::to_string(parameters.replace_range.range.end));
  args.push_back("--output=" + json::to_utf8_lossy(analysis.output.path.native()));
  args.push_back("--header-action=" + std::string(option_text(parameters.data_label_action)));

  const ColumnsSpec* columns = nullptr;
  uint32_t skip_rows = 0;
  if (const auto* s = std::get_if<Spreadsheet>(&analysis.input.data_selection.value)) {
    args.push_back("--data-format-type=spreadsheet");
    if (s->comment) args.push_back("--comment-character=" + s->comment->text);
    columns = &s->columns;
    skip_rows = s->skip_rows;
  } else {
    // With two alternatives in the selection this get succeeds; any third one would throw
    // std::bad_variant_access.
    const auto& w = std::get<ExcelWorkbook>(analysis.input.data_selection.value);
    args.push_back("--data-format-type=excel");
    if (const auto* name = std::get_if<std::string>(&w.sheet.value))
      args.push_back("--excel-sheet=" + *name);
    else
      args.push_back("--excel-sheet=" + std::to_string(std::get<uint32_t>(w.sheet.value)));
    columns = &w.columns;
    skip_rows = w.skip_rows;
  }
  // Both branches above have set columns, so the pointer is not null.
  auto column_texts = column_index_arguments(*columns);
  if (!column_texts) return refuse(ErrorKind::Unsupported);
  args.push_back("--skip-rows=" + std::to_string(skip_rows));
  args.push_back("--data-columns");
  // Each index is an argument of its own: 0 and 2 give "--data-columns", "0", "2".
  args.insert(args.end(), column_texts->begin(), column_texts->end());

  const StandardSearchFilter& filter = analysis.input.asset_filter;
  add_condition(args, "--filter-name=", filter.name);
  add_condition(args, "--filter-type=", filter.kind);
  // Being set is enough to refuse, whatever the value.
  if (filter.tags) return refuse(ErrorKind::Unsupported);

  const AssetProperties& output = analysis.output.properties;
  add_optional(args, "--output-name=", output.name);
  add_optional(args, "--output-description=", output.description);
  add_optional(args, "--output-type=", output.kind);
  if (!output.tags.empty() || !output.metadata.empty()) return refuse(ErrorKind::Unsupported);
  return command;
}

}  // namespace zarp::runner
