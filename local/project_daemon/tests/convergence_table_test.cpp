// Whatever the file system does, the daemon's state ends equal to the disk:
// a table of shell-like operations, each row run against a daemon of its own
// (the real watcher, the main loop, the query socket and the update socket
// on free ports). After every phase of a row, once the daemon is quiet, its
// replies equal those of a state freshly loaded from the disk, and the
// updates it published name the changes a client expects.
//
// Set ZARP_TRACE_EVENTS=1 to print every watcher event a row causes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/src/json/record.h"
#include "core/src/json/writer.h"
#include "local/fs_daemon/src/watcher.h"
#include "core/src/json/utf8.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/server/run_daemon.h"
#include "local/project_daemon/src/server/startup_load.h"
#include "local/project_daemon/src/service/dispatch.h"
#include "local/project_daemon/src/service/publisher.h"
#include "local/project_daemon/tests/dispatch_fixture.h"
#include "local/project_daemon/tests/transport_fixture.h"
#include "local/src/common/names.h"
#include "local/src/project/analyses.h"
#include "local/src/project/local_project.h"
#include "platform/src/file.h"
#include "platform/src/thread.h"
#include "platform/tests/temp_dir.h"

namespace zarp::project_daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

// Operations, paths relative to the row's folder:
//   mkdir P | rm -rf P | mv A B | write P [TEXT] | ln -s TARGET P
//   container P (records of a new container, as a daemon would write them)
//   analyses PROJECT (an empty "analyses.json")
//   project P (a new project with its data and analysis folders)
//   absent P (checks that nothing is at P)
//   listed C NAME | unlisted C NAME (checks whether the "assets.json" of
//     container C has an entry for NAME)
//   manifest ENTRY... (the project manifest rewritten, entries as in Row)
//   edit-container P TEXT (the container's description, saved atomically)
//   replace-by-rename P properties|assets|settings|flags (an editor's save of
//     one of the container's files: a changed copy renamed over it)
//   entry C NAME (an entry for NAME appended to the "assets.json" of C, saved
//     by renaming a changed copy over it)
//   named C NAME (checks the name that the "container.json" of C holds)
//   remember C | same-id C D | other-id C D (the id of container C as it is
//     now; checks that the container at D has that id, or another)
//   records C (checks that C holds a container's records)
//   cp-r A B (a copy of the tree A, records included, as `cp -r` makes)
//   disk-full | disk-ok (every file write fails with "no space" from then
//     on, until disk-ok; only while the daemon is quiet, or before it starts)
const std::vector<Row> kRows = {
    {"ContainerRemovedThenMadeAgain",
     {"container alpha/data/a", "container alpha/data/a/b"},
     {{{"rm -rf alpha/data/a"}, {"Subgraph.Removed"}}, {{"mkdir alpha/data/a"}, {"Subgraph.Inserted"}}}},
    // Folders and files made in a data folder that was removed and made
    // again, or renamed away and back, while the daemon watched.
    {"DataFolderRemovedAndMadeAgain",
     {"container alpha/data/a"},
     {{{"rm -rf alpha/data"}, {"Graph.Removed"}},
      {{"mkdir alpha/data"}, {"Graph.Created"}},
      {{"mkdir alpha/data/b", "write alpha/data/c.csv"}, {"Subgraph.Inserted"}},
      {{"write alpha/data/b/f.csv", "mkdir alpha/data/b/d"}, {"Subgraph.Inserted"}}}},
    {"DataFolderRenamedAwayAndBack",
     {"container alpha/data/a"},
     {{{"mv alpha/data alpha/data-away"}, {"Properties.Modified"}},
      {{"mv alpha/data-away alpha/data"}, {"Properties.Modified"}},
      {{"mkdir alpha/data/b", "write alpha/data/a/f.csv"}, {"Subgraph.Inserted"}},
      {{"mkdir alpha/data/a/d"}, {"Subgraph.Inserted"}}}},
    {"DataFolderRemovedAndMadeAgainAtOnce",
     {"container alpha/data/a"},
     {{{"rm -rf alpha/data", "mkdir alpha/data/b", "write alpha/data/b/f.csv"}, {"Subgraph.Removed", "Subgraph.Inserted"}},
      {{"mkdir alpha/data/b/c", "write alpha/data/d.csv"}, {"Subgraph.Inserted"}},
      {{"mkdir alpha/data/b/c/e"}, {"Subgraph.Inserted"}}}},
    {"DataFolderRenamedAwayAndBackAtOnce",
     {"container alpha/data/a"},
     {{{"mv alpha/data alpha/data-away", "mv alpha/data-away alpha/data", "mkdir alpha/data/b"}, {}},
      {{"mkdir alpha/data/b/c", "write alpha/data/a/f.csv"}, {"Subgraph.Inserted"}},
      {{"mkdir alpha/data/a/e"}, {"Subgraph.Inserted"}}}},
    {"ContainerRemovedAndMadeAgainAtOnce",
     {"container alpha/data/a", "container alpha/data/a/b"},
     {{{"rm -rf alpha/data/a", "mkdir alpha/data/a/c"}, {"Subgraph.Removed", "Subgraph.Inserted"}},
      {{"mkdir alpha/data/a/c/d", "write alpha/data/a/e.csv"}, {"Subgraph.Inserted"}}}},
    // A folder and a file trading places in one quiet period: the watcher
    // reports the path as modified, by what it holds now.
    {"ContainerReplacedByAFileAtOnce",
     {"container alpha/data/a", "container alpha/data/a/b"},
     {{{"rm -rf alpha/data/a", "write alpha/data/a"}, {"Subgraph.Removed", "Container.Assets"}},
      {{"listed alpha/data a"}, {}}}},
    {"ContainerReplacedByALinkToAFolderAtOnce",
     {"container alpha/data/a", "container alpha/data/a/b", "container alpha/data/c"},
     {{{"rm -rf alpha/data/a", "ln -s c alpha/data/a"}, {"Subgraph.Removed"}}}},
    // Names that graph loading does not hold: a hidden name, an ignored
    // folder, and ignore files that come, change and go.
    {"ContainerRenamedToAHiddenNameAndBack",
     {"container alpha/data/a"},
     {{{"mv alpha/data/a alpha/data/.a"}, {"Subgraph.Removed"}, {"Subgraph.Renamed"}},
      {{"mv alpha/data/.a alpha/data/a"}, {"Subgraph.Inserted"}}}},
    {"ContainerMovedIntoAnIgnoredFolder",
     {"container alpha/data/a", "write alpha/data/.zarpignore skip", "mkdir alpha/data/skip"},
     {{{"mv alpha/data/a alpha/data/skip/a"}, {"Subgraph.Removed"}, {"Subgraph.Moved"}}}},
    {"IgnoreFileWrittenAndRemoved",
     {"container alpha/data/a", "container alpha/data/b"},
     {{{"write alpha/data/.zarpignore b"}, {"Subgraph.Removed"}}, {{"rm -rf alpha/data/.zarpignore"}, {"Subgraph.Inserted"}}}},
    {"IgnoreFileOfASubFolderChanged",
     {"container alpha/data/a", "container alpha/data/a/b"},
     {{{"write alpha/data/a/.ignore b"}, {"Subgraph.Removed"}}, {{"write alpha/data/a/.ignore c"}, {"Subgraph.Inserted"}}}},
    {"GitIgnoreFileWrittenInAWorkTree",
     {"container alpha/data/a", "container alpha/data/b", "mkdir alpha/data/.git"},
     {{{"write alpha/data/.gitignore a"}, {"Subgraph.Removed"}}}},
    {"FileReplacedByAFolderAtOnce",
     {"container alpha/data/a"},
     {{{"write alpha/data/a/f.csv"}, {"Container.Assets"}},
      {{"rm -rf alpha/data/a/f.csv", "mkdir alpha/data/a/f.csv"}, {"Subgraph.Inserted"}},
      {{"unlisted alpha/data/a f.csv"}, {}}}},
    {"ContainerMovedOutOfTheDataTreeIntoTheProject",
     {"container alpha/data/a", "mkdir alpha/elsewhere"},
     {{{"mv alpha/data/a alpha/elsewhere/a"}, {"Subgraph.Removed"}}}},
    {"ContainerFilesReplacedByRename",
     {"container alpha/data/a"},
     {{{"replace-by-rename alpha/data/a properties", "replace-by-rename alpha/data/a assets",
        "replace-by-rename alpha/data/a settings"},
       {"Container.Properties.Modified", "Container.Assets.Modified", "Container.Settings.Modified"},
       {"Container.Properties.Created", "Container.Assets.Created", "Container.Settings.Created"}}}},
    {"ScriptRenamedAwayOrMovedOut",
     {"analyses alpha", "mkdir alpha/other"},
     {{{"write alpha/analysis/fit.py", "write alpha/analysis/plot.r"}, {"Analyses.Modified"}},
      {{"mv alpha/analysis/fit.py alpha/analysis/fit.txt"}, {"Analyses.Modified"}},
      {{"mv alpha/analysis/plot.r alpha/other/plot.r"}, {"Analyses.Modified"}}}},
    {"AssetMovedOutOfTheDataTree",
     {"container alpha/data/a", "mkdir alpha/other"},
     {{{"write alpha/data/a/f.csv"}, {"Container.Assets"}},
      {{"mv alpha/data/a/f.csv alpha/other/f.csv"}, {"Container.Assets"}}}},
    {"ContainerRecordsMovedOutOfTheProject",
     {"container alpha/data/a", "mkdir outside"},
     {{{"mv alpha/data/a/.zarp outside/zarp-a"},
       {"Container.Properties.Removed", "Container.Settings.Removed", "Container.Assets.Removed"}}}},
    {"ProjectFolderAppearsAndIsRenamed",
     {"mv alpha outside-alpha"},
     {{{"mv outside-alpha alpha"}, {"Graph.Created"}}, {{"mv alpha alpha-renamed"}, {"FolderRemoved"}}}},
    {"HiddenIgnoredAndGitFoldersArrive",
     {"container alpha/data/a", "write alpha/data/.zarpignore skipped*", "mkdir outside/plain/.git/objects",
      "mkdir outside/.hidden/sub", "mkdir outside/skipped/sub", "container outside/.hidden-tree",
      "container outside/.hidden-tree/sub", "container outside/skipped-tree"},
     {{{"mv outside/.hidden alpha/data/a/.hidden", "mv outside/skipped alpha/data/skipped",
        "mv outside/.hidden-tree alpha/data/.hidden-tree", "mv outside/skipped-tree alpha/data/a/skipped-tree",
        "mv outside/plain alpha/data/plain"},
       {"Subgraph.Inserted"}},
      // What loading does not hold gets no records either.
      {{"absent alpha/data/plain/.git/.zarp", "absent alpha/data/plain/.git/objects/.zarp",
        "absent alpha/data/a/.hidden/.zarp", "absent alpha/data/skipped/.zarp", "absent alpha/data/skipped/sub/.zarp"},
       {}}}},
    {"ProjectRegisteredWithATrailingSeparator",
     {"container alpha/data/a"},
     {{{"write alpha/data/a/f.csv"}, {"Container.Assets"}}, {{"mv alpha/data/a alpha/data/b"}, {"Subgraph.Renamed"}}},
     {"alpha/", "beta"}},
    {"ProjectRegisteredThroughALink",
     {"container alpha/data/a", "ln -s alpha link"},
     {{{"write alpha/data/a/f.csv"}, {"Container.Assets"}}},
     {"link", "beta"}},
    {"ManifestGainsAProjectThroughALink",
     {"project gamma", "container gamma/data/a", "ln -s gamma gamma-link"},
     {{{"manifest alpha beta gamma-link/"}, {"ProjectManifest.Added"}},
      {{"write gamma/data/a/f.csv"}, {"Container.Assets"}},
      {{"manifest alpha beta"}, {"ProjectManifest.Removed"}}}},
    {"RelativeManifestEntryIsSkipped", {}, {{{"write alpha/data/f.csv"}, {"Container.Assets"}}}, {"REL:alpha", "alpha", "beta"}},
    {"ContainerWithANameThatIsNotUtf8Edited",
     {"container alpha/data/a"},
     {{{"mv alpha/data/a alpha/data/bad\xff"}, {}}, {{"edit-container alpha/data/bad\xff edited"}, {}}}},
    {"FolderMovedIntoAnotherProject",
     {"container alpha/data/a"},
     {{{"mv alpha/data/a beta/data/a"}, {"Subgraph.Removed", "Subgraph.Inserted"}}}},
    {"ProjectRootMovedOutAndBack",
     {"mkdir outside"},
     {{{"mv alpha outside/alpha"}, {"FolderRemoved"}}, {{"mv outside/alpha alpha"}, {"Graph.Created"}}}},
    {"ContainerFileRenamedAway",
     {"container alpha/data/a"},
     {{{"mv alpha/data/a/.zarp/container.json alpha/data/a/.zarp/container.json.bak"},
       {"Container.Properties.Removed"}}}},
    {"FlagsFileRenamedIntoPlace",
     {"container alpha/data/a", "write alpha/data/a/.zarp/flags.json {}"},
     {{{"replace-by-rename alpha/data/a flags"}, {"Container.Flags.Modified"}, {"Container.Flags.Created"}}}},
    // An entry whose file is missing keeps its metadata whatever else comes
    // to its folder: only the file's own removal drops an entry.
    {"AbsentEntryStaysWhenOtherFilesComeAndRecordsAreSaved",
     {"container alpha/data/a", "entry alpha/data/a gone.txt"},
     {{{"write alpha/data/a/new.txt"}, {"Container.Assets"}},
      {{"listed alpha/data/a gone.txt", "listed alpha/data/a new.txt"}, {}},
      {{"replace-by-rename alpha/data/a properties"}, {"Container.Properties.Modified"}},
      {{"listed alpha/data/a gone.txt"}, {}}}},
    {"FileMadeInAFolderThatIsThenRenamed",
     {"container alpha/data/a"},
     {{{"write alpha/data/a/new.txt", "mv alpha/data/a alpha/data/a2"}, {"Subgraph.Renamed"}},
      {{"listed alpha/data/a2 new.txt"}, {}}}},
    {"FolderMadeBelowAFolderThatIsThenRenamed",
     {"container alpha/data/p", "container alpha/data/p/q"},
     {{{"mkdir alpha/data/p/q/d", "mv alpha/data/p alpha/data/r"}, {"Subgraph.Renamed", "Subgraph.Inserted"}},
      {{"records alpha/data/r/q/d"}, {}}}},
    // A rename that the watcher cannot read any more, because a folder
    // above it moved elsewhere in the same batch: it is read again where
    // the folder went.
    {"RenameBelowAFolderMovedElsewhereRightAfter",
     {"container alpha/data/x", "container alpha/data/x/p", "container alpha/data/x/p/q",
      "container alpha/data/x/p/q/a", "container alpha/data/y"},
     {{{"mv alpha/data/x/p/q/a alpha/data/x/p/q/b", "mv alpha/data/x/p alpha/data/y/p2"}, {"Subgraph.Moved"}},
      {{"named alpha/data/y/p2/q/b b", "absent alpha/data/x/p"}, {}}}},
    {"TreeRenamedRightAfterItArrived",
     {"mkdir outside/t/u/v"},
     {{{"mv outside/t alpha/data/t", "mv alpha/data/t/u alpha/data/t/w", "mv alpha/data/t alpha/data/s"},
       {"Subgraph.Inserted"}},
      {{"named alpha/data/s s", "named alpha/data/s/w w", "named alpha/data/s/w/v v"}, {}}}},
    {"ContainerMovedIntoAFolderMadeInTheSameQuietPeriod",
     {"container alpha/data/a", "remember alpha/data/a"},
     {{{"mkdir alpha/data/n", "mv alpha/data/a alpha/data/n/a"}, {}}, {{"same-id alpha/data/a alpha/data/n/a"}, {}}}},
    // A copy made right before its original moved away: the copy's arrival
    // can be handled before the move, when the original's place no longer
    // holds it, so both look like the container moved. The copy gets new
    // ids, the original keeps its own.
    {"CopiedThenTheOriginalMovedInOneQuietPeriod",
     {"container alpha/data/a", "container alpha/data/a/s", "remember alpha/data/a", "remember alpha/data/a/s"},
     {{{"cp-r alpha/data/a alpha/data/b", "mv alpha/data/a alpha/data/c"}, {}},
      {{"same-id alpha/data/a alpha/data/c", "same-id alpha/data/a/s alpha/data/c/s", "other-id alpha/data/a alpha/data/b",
        "other-id alpha/data/a/s alpha/data/b/s"},
       {}}}},
    // Links made while the daemon runs are no assets, as a load finds them:
    // to a folder, to a file, to nothing, in the place of a file.
    {"LinksMadeWhileTheDaemonRuns",
     {"container alpha/data/a", "mkdir alpha/data/target", "write alpha/data/f.csv"},
     {{{"ln -s ../target alpha/data/a/dlink", "ln -s ../f.csv alpha/data/a/flink", "ln -s ../nowhere alpha/data/a/none",
        "write alpha/data/a/g.csv"},
       {}},
      {{"unlisted alpha/data/a dlink", "unlisted alpha/data/a flink", "unlisted alpha/data/a none",
        "listed alpha/data/a g.csv"},
       {}},
      // An archiver's placeholder file, replaced by its link at once.
      {{"write alpha/data/a/held"}, {}},
      {{"listed alpha/data/a held", "rm -rf alpha/data/a/held", "ln -s ../f.csv alpha/data/a/held"}, {}},
      {{"unlisted alpha/data/a held"}, {}}}},
    // An entry naming a link to a folder is there, in a running daemon as
    // after a fresh load.
    {"AssetEntryNamingALinkToAFolder",
     {"container alpha/data/a", "mkdir alpha/data/target", "ln -s ../target alpha/data/a/link", "entry alpha/data/a link"},
     {{{"replace-by-rename alpha/data/a assets"}, {"Container.Assets.Modified"}}}},
    // Entries naming links whose targets go and come elsewhere, with no
    // event in the links' folder: each is there exactly when its target is,
    // and keeps its entry (its link stays) when a file comes to its folder
    // meanwhile. A tree arriving with such an entry, a link made for one,
    // and targets outside the data tree are read the same way.
    {"AssetEntriesNamingLinksWhoseTargetsGoAndCome",
     {"container alpha/data/a", "mkdir alpha/data/target", "container alpha/data/other", "write alpha/data/other/f.csv",
      "ln -s ../target alpha/data/a/link", "ln -s ../other/f.csv alpha/data/a/flink", "ln -s ../later alpha/data/a/late",
      "entry alpha/data/a link", "entry alpha/data/a flink", "entry alpha/data/a late", "container outside/t",
      "ln -s ../target outside/t/tl", "entry outside/t tl", "mkdir alpha/elsewhere/dir", "container beta/data/b",
      "ln -s ../../elsewhere/dir alpha/data/a/out", "ln -s ../../../beta/data/b alpha/data/a/cross",
      "entry alpha/data/a out", "entry alpha/data/a cross"},
     {{{"rm -rf alpha/data/target", "rm -rf alpha/data/other/f.csv", "mkdir alpha/data/later", "write alpha/data/a/x.csv"},
       {"Subgraph.Removed"}},
      {{"listed alpha/data/a link", "listed alpha/data/a flink", "listed alpha/data/a late"}, {}},
      {{"mkdir alpha/data/target", "write alpha/data/other/f.csv", "rm -rf alpha/data/later"}, {"Asset"}},
      {{"mv outside/t alpha/data/t"}, {"Subgraph.Inserted"}},
      {{"rm -rf alpha/data/target"}, {"Asset"}},
      // A link made again for an entry, pointing nowhere: still absent.
      {{"rm -rf alpha/data/a/late", "ln -s ../nowhere alpha/data/a/late"}, {}, {"Asset"}},
      // Targets elsewhere in the project and in another project's data tree.
      {{"rm -rf alpha/elsewhere/dir"}, {"Asset"}},
      {{"rm -rf beta/data/b"}, {"Subgraph.Removed", "Asset"}}}},
    // A container copied while a record of it was being written (before the
    // daemon started, and while it runs): the copy's temporary file is no
    // write of anyone's, and goes when the copy gets its new ids.
    {"TemporaryFileCopiedWithAContainer",
     {"container alpha/data/a", "remember alpha/data/a", "write alpha/data/a/.zarp/.~zarptmp.before x",
      "cp-r alpha/data/a alpha/data/down", "rm -rf alpha/data/a/.zarp/.~zarptmp.before"},
     {{{"write alpha/data/a/.zarp/.~zarptmp.flight x", "cp-r alpha/data/a alpha/data/b",
        "rm -rf alpha/data/a/.zarp/.~zarptmp.flight"},
       {"Subgraph.Inserted"}},
      {{"absent alpha/data/b/.zarp/.~zarptmp.flight", "absent alpha/data/down/.zarp/.~zarptmp.before",
        "other-id alpha/data/a alpha/data/b", "other-id alpha/data/a alpha/data/down"},
       {}}}},
    // What the daemon did not see while it was down: a folder made, a file
    // written, a container copied. The start-up load writes what is owed,
    // and the copy gets new ids, not the original.
    {"ChangesMadeWhileTheDaemonWasDown",
     {"container alpha/data/a", "remember alpha/data/a", "mkdir alpha/data/new/sub", "write alpha/data/a/f.txt",
      "cp-r alpha/data/a alpha/data/copy"},
     {{{"listed alpha/data/a f.txt", "records alpha/data/new", "records alpha/data/new/sub", "same-id alpha/data/a alpha/data/a",
        "other-id alpha/data/a alpha/data/copy"},
       {}}}},
    // A container's records removed while its folder stays: once the
    // watcher is quiet it gets a new container's, as a fresh start would
    // give it.
    {"ContainerRecordsRemovedWhileItsFolderStays",
     {"container alpha/data/a", "container alpha/data/a/b", "write alpha/data/a/f.csv", "remember alpha/data/a"},
     {{{"rm -rf alpha/data/a/.zarp"}, {"Container.Properties.Removed", "Container.Properties.Created"}},
      {{"records alpha/data/a", "listed alpha/data/a f.csv", "other-id alpha/data/a alpha/data/a"}, {}}}},
    // Some of a container's records removed, while the daemon runs and while
    // it is down: the missing ones are written as a new container's, the
    // others kept.
    {"ContainerRecordsRemovedInPart",
     {"container alpha/data/a", "container alpha/data/p", "rm -rf alpha/data/p/.zarp/assets.json",
      "write alpha/data/p/g.csv", "remember alpha/data/a"},
     {{{"listed alpha/data/p g.csv"}, {}},
      {{"rm -rf alpha/data/a/.zarp/container.json", "rm -rf alpha/data/a/.zarp/container_settings.json"},
       {"Container.Properties.Removed", "Container.Properties.Created"}},
      {{"records alpha/data/a", "other-id alpha/data/a alpha/data/a", "named alpha/data/a a"}, {}}}},
    // Records that the start-up could not write are owed, and written once
    // the disk takes them, with no change in the folder itself.
    {"RecordsTheStartUpCouldNotWrite",
     {"mkdir alpha/data/new/sub", "disk-full"},
     {{{}, {}},
      {{"disk-ok", "write alpha/data/elsewhere.csv"}, {"Container.Assets"}},
      {{"records alpha/data/new", "records alpha/data/new/sub"}, {}}}},
    // Folders made while the daemon was down, whose container moved while
    // the restarted daemon loaded: they get their records where they went.
    {"FoldersWithoutRecordsMovedWhileTheDaemonLoads",
     {"container alpha/data/c", "mkdir alpha/data/c/n/m"},
     {{{}, {}}, {{"records alpha/data/d/n", "records alpha/data/d/n/m"}, {}}},
     {},
     {"mv alpha/data/c alpha/data/d"}},
    {"ProjectFileRenamedAway",
     {"container alpha/data/a"},
     {{{"mv alpha/.zarp/project.json alpha/.zarp/project.json.bak"}, {"Properties.Removed"}},
      {{"mv alpha/.zarp/project.json.bak alpha/.zarp/project.json"}, {"Properties.Created"}}}},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The name of an update (dispatch_fixture.h), with the change of a
// container's file after it: "Container.Flags.Modified".
std::string full_update_name(const Update& u) {
  std::string name = zarp::testing::project_update_name(u);
  const auto* kind = std::get_if<UpdateKind::Project>(&u.kind.value);
  if (kind == nullptr) return name;
  if (const auto* container = std::get_if<update::Project::Container>(&kind->update.value))
    std::visit([&](const auto& file) { name += "." + std::string(std::visit([](const auto& c) { return c.name; },
                                                                            file.value.value)); },
               container->update.value);
  return name;
}

// Whether `wanted` are, in order, prefixes of names among `names`.
bool names_include(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  auto next = names.begin();
  for (const auto& w : wanted) {
    next = std::find_if(next, names.end(), [&](const std::string& n) { return n.starts_with(w); });
    if (next == names.end()) return false;
    ++next;
  }
  return true;
}

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Readable names of an event's kind for the trace.
std::string event_text(const fs_daemon::Event& event) {
  static const char* const kinds[] = {"Config", "Project", "Graph", "GraphResource", "Container", "AssetFile",
                                      "AnalysisFile", "File", "Folder", "Nonresource", "Any", "OutOfSync"};
  std::string text = kinds[event.kind.index()];
  std::visit(
      [&](const auto& kind) {
        if constexpr (requires { kind.event.index(); }) {
          text += "/" + std::to_string(kind.event.index());
          std::visit(
              [&](const auto& sub) {
                if constexpr (requires { sub.event.index(); }) text += "/" + std::to_string(sub.event.index());
              },
              kind.event);
        }
      },
      event.kind);
  for (const auto& path : event.paths) text += " " + path.string();
  return text;
}

// Graph path → compact text of the container, from a State Graph reply text.
std::map<std::string, std::string> containers_of(const std::string& reply) {
  auto graph = json::decode<std::optional<Graph>>(reply);
  if (!graph.ok() || !graph.value()) return {};
  return zarp::testing::containers_by_graph_path(*graph.value());
}

class ConvergenceTableTest : public zarp::testing::TempDirTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    dir_ = fs::canonical(dir_);
    if (const char* old = getenv("XDG_CONFIG_HOME")) saved_home_ = old;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    fs::path store = dir_ / "config" / "zarp-local";
    fs::create_directories(store);
    files_.user_manifest = store / "users.json";
    files_.project_manifest = store / "project_manifest.json";
    files_.local_config = store / "local_config.json";
    write_file(files_.user_manifest, "[]");
    write_file(files_.local_config, "{\"user\":null}");
    trace_ = getenv("ZARP_TRACE_EVENTS") != nullptr;
    for (const char* name : {"alpha", "beta"}) make_project(dir_ / name);
  }

  static void make_project(const fs::path& folder) {
    auto project = local::LocalProject::create(folder).value();
    project.properties.data_root = fs::path("data");
    project.properties.analysis_root = fs::path("analysis");
    ASSERT_TRUE(project.save().ok());
    fs::create_directories(folder / "data");
    fs::create_directories(folder / "analysis");
    ASSERT_TRUE(local::Container::create(folder / "data").save().ok());
  }

  void TearDown() override {
    stop();
    disk_full_.reset();
    saved_home_ ? ::setenv("XDG_CONFIG_HOME", saved_home_->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    TempDirTest::TearDown();
  }

  static void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  void run(const std::string& line) {
    auto words = split_words(line);
    ASSERT_FALSE(words.empty());
    const std::string& op = words[0];
    auto at = [&](std::size_t i) { return dir_ / words.at(i); };
    if (trace_) std::fprintf(stderr, "$ %s\n", line.c_str());
    if (op == "mkdir") {
      fs::create_directories(at(1));
    } else if (op == "rm") {
      fs::remove_all(at(2));
    } else if (op == "mv") {
      fs::rename(at(1), at(2));
    } else if (op == "write") {
      std::string text;
      for (std::size_t i = 2; i < words.size(); ++i) text += (i > 2 ? " " : "") + words[i];
      write_file(at(1), text.empty() ? "x" : text);
    } else if (op == "ln") {
      fs::create_symlink(words.at(2), at(3));
    } else if (op == "container") {
      fs::create_directories(at(1));
      ASSERT_TRUE(local::Container::create(at(1)).save().ok());
    } else if (op == "absent") {
      EXPECT_FALSE(fs::exists(fs::symlink_status(at(1)))) << at(1);
    } else if (op == "listed" || op == "unlisted") {
      auto assets = local::load_container_assets(at(1));
      ASSERT_TRUE(assets.ok()) << at(1);
      bool found = std::any_of(assets.value().begin(), assets.value().end(),
                               [&](const zarp::Asset& a) { return a.path == fs::path(words.at(2)); });
      EXPECT_EQ(found, op == "listed") << line;
    } else if (op == "project") {
      make_project(at(1));
    } else if (op == "manifest") {
      Row listed;
      listed.manifest.assign(words.begin() + 1, words.end());
      write_file(files_.project_manifest, manifest_text(listed));
    } else if (op == "analyses") {
      ASSERT_TRUE(local::Analyses::create(at(1)).save().ok());
    } else if (op == "replace-by-rename") {
      replace_by_rename(at(1), words.at(2));
    } else if (op == "entry") {
      auto assets = local::load_container_assets(at(1));
      ASSERT_TRUE(assets.ok()) << at(1);
      AssetList list = std::move(assets).value();
      list.push_back(zarp::Asset::create(words.at(2)));
      fs::path file = local::assets_file_path(at(1));
      fs::path copy = file;
      copy += ".new";
      write_file(copy, json::encode_compact(list).value());
      fs::rename(copy, file);
    } else if (op == "named") {
      auto stored = local::load_container_properties(at(1));
      ASSERT_TRUE(stored.ok()) << at(1);
      EXPECT_EQ(stored.value().properties.name, words.at(2)) << line;
    } else if (op == "remember" || op == "same-id" || op == "other-id") {
      auto stored = local::load_container_properties(at(op == "remember" ? 1 : 2));
      ASSERT_TRUE(stored.ok()) << line;
      if (op == "remember") {
        remembered_[words.at(1)] = stored.value().rid;
      } else if (op == "same-id") {
        EXPECT_EQ(stored.value().rid, remembered_.at(words.at(1))) << line;
      } else {
        EXPECT_NE(stored.value().rid, remembered_.at(words.at(1))) << line;
      }
    } else if (op == "records") {
      EXPECT_TRUE(fs::exists(local::container_file_path(at(1))) && fs::exists(local::assets_file_path(at(1)))) << line;
    } else if (op == "cp-r") {
      fs::copy(at(1), at(2), fs::copy_options::recursive);
    } else if (op == "disk-full") {
      disk_full_.emplace(&platform::FileCalls::write, [](int, const void*, size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
      });
    } else if (op == "disk-ok") {
      disk_full_.reset();
    } else if (op == "edit-container") {
      auto loaded = local::Container::load(at(1));
      ASSERT_TRUE(loaded.ok());
      local::Container container = std::move(loaded).value();
      container.properties.description = words.at(2);
      ASSERT_TRUE(container.save().ok());
    } else {
      FAIL() << "unknown operation " << line;
    }
  }

  static void replace_by_rename(const fs::path& folder, const std::string& which) {
    std::string text, name;
    if (which == "properties") {
      auto stored = local::load_container_properties(folder).value();
      stored.properties.description = "edited";
      text = json::encode_compact(stored).value();
      name = "container.json";
    } else if (which == "assets") {
      auto assets = local::load_container_assets(folder).value();
      assets.push_back(zarp::Asset::create("new.csv"));
      text = json::encode_compact(assets).value();
      name = "assets.json";
    } else if (which == "settings") {
      auto settings = local::load_container_settings(folder).value();
      settings.created = parse_timestamp("2024-01-02T12:00:00Z").value();
      text = json::encode_compact(settings).value();
      name = "container_settings.json";
    } else {
      text = "{\"f.csv\":[" + json::encode_compact(Flag::create(Severity::Warning, "m")).value() + "]}";
      name = "flags.json";
    }
    fs::path file = folder / local::kAppDir / name;
    fs::path copy = file;
    copy += ".new";
    write_file(copy, text);
    fs::rename(copy, file);
  }

  // The manifest's entries as written ("REL:x" is the relative path "x").
  std::string manifest_text(const Row& row) {
    std::vector<std::string> entries = row.manifest;
    if (entries.empty()) entries = {"alpha", "beta"};
    std::string text = "[";
    for (const auto& entry : entries) {
      if (text.size() > 1) text += ",";
      text += entry.starts_with("REL:") ? "\"" + entry.substr(4) + "\"" : "\"" + (dir_ / entry).string() + "\"";
    }
    return text + "]";
  }

  void start(const Row& row) {
    write_file(files_.project_manifest, manifest_text(row));
    auto manifest = load_project_manifest(files_.project_manifest);
    ASSERT_TRUE(manifest.ok());
    auto handles = fs_daemon::start_fs_watcher(
        fs_daemon::daemon_watcher_config(files_.user_manifest, files_.project_manifest, files_.local_config),
        registered_project_folders(manifest.value()));
    ASSERT_TRUE(handles.ok());
    auto first = handles->messages.recv_timeout(20s);
    ASSERT_TRUE(first.ok());
    DaemonState state = load_daemon_state(files_, triage_first_report(files_, first.value()));
    for (const auto& line : row.while_loading) run(line);

    auto publisher = Publisher::create("tcp://127.0.0.1:0");
    ASSERT_TRUE(publisher.ok());
    publisher_.emplace(std::move(publisher).value());
    auto [queries, query_receiver] = platform::channel<QueryCommand>();
    auto actor = QueryActor::create("tcp://127.0.0.1:0", forward_queries_to(std::move(queries)));
    ASSERT_TRUE(actor.ok());
    actor_stop_.emplace(actor->stop_hook());
    client_.emplace(actor->endpoint());
    auto actor_thread = start_query_actor_thread(std::move(actor).value());
    ASSERT_TRUE(actor_thread.ok());
    actor_thread_.emplace(std::move(actor_thread).value());
    subscribe();

    // The watcher's messages pass through here on their way to the loop, so
    // that a row's events can be traced.
    auto [forward, forwarded] = platform::channel<fs_daemon::WatcherMessage>();
    forwarder_ = std::thread([this, messages = std::move(handles->messages), forward = std::move(forward)]() mutable {
      while (!stopping_) {
        auto message = messages.recv_timeout(100ms);
        if (!message.ok()) continue;
        const auto* batch = std::get_if<fs_daemon::watcher_message::Ok>(&message.value());
        if (trace_ && batch != nullptr)
          for (const auto& event : batch->events) std::fprintf(stderr, "  event %s\n", event_text(event).c_str());
        if (!forward.send(std::move(message).value()).ok()) return;
      }
    });
    daemon_.emplace(Daemon{std::move(state), files_, std::move(handles->client), std::move(query_receiver),
                           std::move(forwarded),
                           [this](const std::vector<Update>& updates) {
                             std::vector<std::string> failures;
                             for (const ZmqError& e : publish_batch(*publisher_, updates)) failures.push_back(describe(e));
                             return failures;
                           }});
    // As the daemon program starts.
    EventContext context{daemon_->state, daemon_->files, &*daemon_->watcher};
    write_records_owed_at_start(context);
    loop_ = std::thread([this] { daemon_main_loop(*daemon_); });
  }

  // A subscriber known to be connected (a PUB socket drops what it sends
  // before that): probes are published until one arrives.
  void subscribe() {
    subscriber_.emplace(publisher_->endpoint(), ZMQ_SUB);
    zmq_setsockopt(subscriber_->socket(), ZMQ_SUBSCRIBE, kUpdateTopicPrefix.data(), kUpdateTopicPrefix.size());
    const std::vector<Update> probe = {
        Update{ResourceId::new_v7(), ResourceId::new_v7(),
               UpdateKind{UpdateKind::App{update::App{
                   update::App::LocalConfig{update::LocalConfig{update::LocalConfig::Updated{}}}}}}}};
    ASSERT_TRUE(testing::await_subscription(*subscriber_, [&] { return publish_batch(*publisher_, probe).empty(); }));
  }

  void stop() {
    if (!loop_.joinable()) return;
    // The loop ends when the forwarder closes its channel; the watcher ends
    // with its client, which the daemon holds.
    stopping_ = true;
    forwarder_.join();
    loop_.join();
    daemon_.reset();
    actor_stop_->stop();
    actor_thread_->join();
    client_.reset();
    subscriber_.reset();
  }

  // Every update published until the `wanted` names were seen and then
  // nothing came for `quiet` (at most 30 s): its name and the project
  // folder it names (empty for application updates).
  std::vector<std::pair<std::string, std::string>> collect_until_quiet(const std::vector<std::string>& wanted,
                                                                       std::chrono::milliseconds quiet) {
    std::vector<std::pair<std::string, std::string>> seen;
    std::vector<std::string> names;
    auto last = Clock::now();
    const auto deadline = last + 30s;
    while ((Clock::now() - last < quiet || !names_include(names, wanted)) && Clock::now() < deadline) {
      bool more = false;
      auto topic = subscriber_->recv(&more);
      if (!topic) continue;
      last = Clock::now();
      EXPECT_TRUE(more);
      auto payload = subscriber_->recv();
      EXPECT_TRUE(payload);
      if (!payload) continue;
      EXPECT_NE(*payload, "[]") << *topic;
      auto batch = read_update_batch(*payload);
      EXPECT_TRUE(batch.ok()) << *payload;
      if (!batch.ok()) continue;
      for (const Update& u : batch.value()) {
        std::string folder;
        if (const auto* project = std::get_if<UpdateKind::Project>(&u.kind.value)) folder = project->path.string();
        seen.emplace_back(full_update_name(u), folder);
        names.push_back(seen.back().first);
      }
    }
    return seen;
  }

  std::string ask(const Query& query) {
    auto text = write_query(query);
    EXPECT_TRUE(text.ok());
    auto reply = client_->request(text.value());
    EXPECT_TRUE(reply) << text.value();
    return reply.value_or("");
  }

  static std::string reply_text(const DaemonState& state, const Query& query) {
    auto reply = dispatch_query(state, query);
    return reply ? json::encode_compact(*reply).value() : "";
  }

  // The daemon's replies equal those of a state loaded afresh from the disk.
  void expect_replies_of_a_fresh_load(const std::string& where) {
    DaemonState fresh = load_daemon_state(files_, FirstReportTriage{});
    Query projects{Query::State{query::State{query::State::Projects{}}}};
    EXPECT_EQ(ask(projects), reply_text(fresh, projects)) << where;
    for (const ProjectState& project : fresh.projects) {
      Query graph{Query::State{query::State{query::State::Graph{project.path}}}};
      EXPECT_EQ(containers_of(ask(graph)), containers_of(reply_text(fresh, graph))) << where << ": " << project.path;
    }
    fresh_paths_.clear();
    for (const ProjectState& project : fresh.projects) fresh_paths_.push_back(project.path.string());
  }

  // The records on disk are what the operations made one at a time would
  // have written: every container of a fresh load with records stores its
  // folder's name and lists every regular file of its folder, and no
  // temporary file of a write is left in a ".zarp" folder.
  void expect_complete_records(const std::string& where) {
    DaemonState fresh = load_daemon_state(files_, FirstReportTriage{});
    for (const ProjectState& project : fresh.projects) {
      if (!project.fs_resource.present || !project.fs_resource.present->properties.ok() ||
          !project.fs_resource.present->graph.present)
        continue;
      const NodeGraph& graph = *project.fs_resource.present->graph.present;
      fs::path data = project.fs_resource.present->properties.value().data_folder(project.path).value();
      std::vector<std::pair<Node, fs::path>> stack{{graph.root, data}};
      while (!stack.empty()) {
        auto [node, folder] = std::move(stack.back());
        stack.pop_back();
        state::Container held = node.snapshot();
        if (!(node == graph.root) && held.properties.ok()) {
          EXPECT_EQ(held.properties.value().properties.name, json::to_utf8_lossy(folder.filename().native()))
              << where << ": " << folder;
        }
        if (held.assets.ok()) {
          EXPECT_TRUE(names_every_asset_file(folder, held.assets.value())) << where << ": unlisted files in " << folder;
        }
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(local::app_dir_path(folder), error)) {
          EXPECT_FALSE(entry.path().filename().native().starts_with(local::kTmpPrefix)) << where << ": " << entry.path();
        }
        if (const auto* children = graph::children_of(graph, node))
          for (const Node& child : *children) stack.emplace_back(child, folder / child.name().bytes);
      }
    }
  }

  EventConfig files_;
  bool trace_ = false;
  std::map<std::string, ResourceId> remembered_;
  std::vector<std::string> fresh_paths_;
  std::optional<Publisher> publisher_;
  std::optional<testing::TestClient> client_;
  std::optional<testing::TestClient> subscriber_;
  std::optional<QueryActorStop> actor_stop_;
  std::optional<platform::NamedThread> actor_thread_;
  std::optional<platform::ScopedFileCall<ssize_t (*)(int, const void*, size_t)>> disk_full_;
  std::atomic<bool> stopping_{false};
  std::optional<Daemon> daemon_;
  std::thread forwarder_;
  std::thread loop_;

 private:
  std::optional<std::string> saved_home_;
};

TEST_P(ConvergenceTableTest, EndsEqualToAFreshLoadWithTheExpectedUpdates) {
  const Row& row = GetParam();
  for (const auto& line : row.before) run(line);
  start(row);
  expect_replies_of_a_fresh_load("at start");
  expect_complete_records("at start");
  for (std::size_t i = 0; i < row.phases.size(); ++i) {
    const Phase& phase = row.phases[i];
    for (const auto& line : phase.ops) run(line);
    auto seen = collect_until_quiet(phase.expect, 1500ms);
    std::vector<std::string> names;
    for (const auto& [name, folder] : seen) {
      names.push_back(name);
      if (!folder.empty()) {
        EXPECT_NE(std::find(fresh_paths_.begin(), fresh_paths_.end(), folder), fresh_paths_.end())
            << "an update names the project as " << folder;
      }
    }
    if (trace_) std::fprintf(stderr, "  published %s\n", ::testing::PrintToString(names).c_str());
    const std::string where = "phase " + std::to_string(i + 1) + ", published " + ::testing::PrintToString(names);
    EXPECT_TRUE(names_include(names, phase.expect)) << where << ", expected " << ::testing::PrintToString(phase.expect);
    for (const auto& unwanted : phase.never)
      for (const auto& n : names) {
        EXPECT_FALSE(n.starts_with(unwanted)) << where;
      }
    expect_replies_of_a_fresh_load(where);
    expect_complete_records(where);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvergenceTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace zarp::project_daemon
