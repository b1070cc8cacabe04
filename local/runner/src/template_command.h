// The command line of a spreadsheet-template analysis. The system does not
// fill workbooks itself: it starts the template's Python interpreter with
// the module "zarp_excel_template_runner" and describes the template, the
// data selection, the asset filter and the output entirely in arguments
// (every option and its value one argument, "--skip-rows=3"; only
// "--data-columns" is followed by separate arguments, one per column).
//
// Forms that the module's command line cannot express have no command: a
// replace range whose sheet is given by index, a column selector other than
// indices, a tags condition in the asset filter, output tags or output
// metadata (Unsupported), and a template path that is not UTF-8
// (InvalidInput). The refusal shows the command as far as it was built.
//
// Pure functions; thread-safe. The command looks at no file: a missing
// template, interpreter or module shows when the process starts or ends.
#pragma once

#include <string>
#include <vector>

#include "core/src/project/analysis.h"
#include "core/src/runner/runner.h"

namespace zarp::runner {

// The module the template runs as.
inline constexpr std::string_view kTemplateRunnerModule = "zarp_excel_template_runner";

// The process command of the prepared template `analysis` (its template path
// absolute): `python_exe` with "-m", the module and the arguments; no
// environment of its own. Fails with the refusal described above.
Result<ProcessCommand, CommandRefusal> excel_template_command(const ExcelTemplate& analysis);

// One text per column, the decimal form of each index in list order; none
// for a selector by header texts.
std::optional<std::vector<std::string>> column_index_arguments(const ColumnsSpec& columns);

}  // namespace zarp::runner
