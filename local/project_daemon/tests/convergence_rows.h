// The rows of the convergence table (convergence_table_test.cpp): each a
// set-up and phases of shell-like operations on a project's folders, with
// the updates each phase must publish. The rows are a unit of their own:
// the optimiser's work on their initialisers and on the harness then runs
// side by side, and neither waits for the other to be compiled again.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zarp::project_daemon::convergence {

// One phase: operations run one after the other, then the daemon is left
// until it is quiet. `expect` lists update names (as dispatch_fixture.h
// names them) that must be among those published in the phase, in that
// order; `never` names that must not be.
struct Phase {
  std::vector<std::string> ops;
  std::vector<std::string> expect;
  std::vector<std::string> never = {};
};

struct Row {
  std::string name;
  // Run before the daemon starts (records are written here by hand:
  // "container DIR" makes DIR a container).
  std::vector<std::string> before;
  std::vector<Phase> phases;
  // The manifest's entries; none: the projects "alpha" and "beta".
  std::vector<std::string> manifest = {};
  // Run once the state is loaded, before the start-up writes what is owed
  // (changes made while a restarted daemon loads; the watcher sees them).
  std::vector<std::string> while_loading = {};
};

// Every row, in the table's order.
const std::vector<Row>& rows();

inline void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

}  // namespace zarp::project_daemon::convergence
