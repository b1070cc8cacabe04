#include "local/project_daemon/tests/convergence_rows.h"

namespace zarp::project_daemon::convergence {

// Operations, paths relative to the row's folder:
//   mkdir P | rm -rf P | mv A B | write P [TEXT] | ln -s TARGET P
//   container P (records of a new container, as a daemon would write them)
//   analyses PROJECT (an empty "analyses.json")
//   registered PROJECT PATH | unregistered PROJECT PATH (checks whether the
//     "analyses.json" of PROJECT has an analysis whose file is PATH, relative
//     to the analysis folder)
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
//   set-name C NAME (the name in the "container.json" of C replaced, as the
//     desktop's update of a container's properties saves it)
//   cp A B (the file A copied over the file B, written in place)
//   remember C | same-id C D | other-id C D (the id of container C as it is
//     now; checks that the container at D has that id, or another)
//   records C (checks that C holds a container's records)
//   remember-asset C NAME | same-asset C NAME (the entry of NAME in the list of
//     container C as it is now; checks that it has that id and properties)
//   vim-save P | gedit-save P (an editor's save of the file P: renamed to a
//     backup name, written anew and the backup removed; written to a
//     temporary file that is renamed over it)
//   cp-r A B (a copy of the tree A, records included, as `cp -r` makes)
//   disk-full | disk-ok (every file write fails with "no space" from then
//     on, until disk-ok; only while the daemon is quiet, or before it starts)
//   restart (the daemon stopped and started again on the same disk)
//   rmdir P (removes the empty folder P; fails the row when it is not empty)
//   rm-strict P (removes the tree P entry by entry as `rm -rf` does; fails
//     the row when a folder is not empty once its listed entries went)
//   sleep MS (waits MS milliseconds: less than a quiet period of the daemon)
// Made on first use: the test registers the rows while the program's
// statics start, in an order between units that nothing fixes.
const std::vector<Row>& rows() {
  static const std::vector<Row> kRows = {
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
      // The analysis folder renamed: the daemon writes the new root into
      // "project.json", and the analyses are found in the folder it names.
      {"AnalysisFolderRenamed",
       {"analyses alpha"},
       {{{"write alpha/analysis/present.py"}, {"Analyses.Modified"}},
        {{"mv alpha/analysis alpha/analysis2"}, {"Analyses.Removed", "Properties.Modified", "Analyses.Modified"}},
        {{"write alpha/analysis2/more.py"}, {"Analyses.Modified"}},
        {{"registered alpha present.py", "registered alpha more.py"}, {}}}},
      // Another folder renamed into the place of the analysis folder.
      {"FolderRenamedIntoThePlaceOfTheAnalysisFolder",
       {"analyses alpha"},
       {{{"write alpha/analysis/a.py"}, {"Analyses.Modified"}},
        {{"rm -rf alpha/analysis"}, {"Analyses.Modified"}},
        {{"write alpha/scripts/a.py", "write alpha/scripts/b.py", "mv alpha/scripts alpha/analysis"},
         {"Analyses.Modified"}},
        {{"registered alpha a.py", "registered alpha b.py"}, {}}}},
      // Scripts that come with a folder, which the watcher tells alone: made
      // in a new folder, copied as a tree, then the tree renamed and removed.
      {"ScriptsArriveMoveAndGoWithTheirFolders",
       {"analyses alpha", "mkdir outside/scripts/deep", "write outside/scripts/a.py", "write outside/scripts/deep/b.r"},
       {{{"mkdir alpha/analysis/sub", "write alpha/analysis/sub/x.py"}, {"Analyses.Modified"}},
        {{"registered alpha sub/x.py"}, {}},
        {{"cp-r outside/scripts alpha/analysis/scripts"}, {"Analyses.Modified"}},
        {{"registered alpha scripts/a.py", "registered alpha scripts/deep/b.r"}, {}},
        {{"mv alpha/analysis/scripts alpha/analysis/renamed"}, {"Analyses.Modified"}},
        {{"registered alpha renamed/a.py", "registered alpha renamed/deep/b.r", "unregistered alpha scripts/a.py"}, {}},
        {{"rm -rf alpha/analysis/renamed"}, {"Analyses.Modified"}},
        {{"unregistered alpha renamed/a.py", "unregistered alpha renamed/deep/b.r", "registered alpha sub/x.py"}, {}}}},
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
      // Nor do ordinary moves of its folder drop it: a file made just before
      // the folder was renamed, a folder renamed twice at once, a child then
      // its parent renamed, two folders swapped.
      {"AbsentEntriesStayWhenTheirFoldersMove",
       {"container alpha/data/a", "entry alpha/data/a gone.txt", "container alpha/data/b", "entry alpha/data/b gone.txt",
        "container alpha/data/c", "container alpha/data/c/d", "entry alpha/data/c/d gone.txt", "container alpha/data/x",
        "entry alpha/data/x x-gone.txt", "container alpha/data/y", "entry alpha/data/y y-gone.txt"},
       {{{"write alpha/data/a/new.txt", "mv alpha/data/a alpha/data/a2"}, {"Subgraph.Renamed"}},
        {{"listed alpha/data/a2 gone.txt", "listed alpha/data/a2 new.txt"}, {}},
        {{"mv alpha/data/b alpha/data/b1", "mv alpha/data/b1 alpha/data/b2"}, {}},
        {{"listed alpha/data/b2 gone.txt"}, {}},
        {{"mv alpha/data/c/d alpha/data/c/d2", "mv alpha/data/c alpha/data/c2"}, {}},
        {{"listed alpha/data/c2/d2 gone.txt"}, {}},
        {{"mv alpha/data/x alpha/data/swap", "mv alpha/data/y alpha/data/x", "mv alpha/data/swap alpha/data/y"}, {}},
        {{"listed alpha/data/y x-gone.txt", "listed alpha/data/x y-gone.txt"}, {}}}},
      // A file renamed in its container is published as its asset under the
      // new name, also twice in a row.
      {"AssetRenamedInItsContainer",
       {"container alpha/data/a", "write alpha/data/a/f.txt"},
       {{{"mv alpha/data/a/f.txt alpha/data/a/ferret.txt"}, {"Asset.Properties"}},
        {{"mv alpha/data/a/ferret.txt alpha/data/a/f2.txt", "mv alpha/data/a/f2.txt alpha/data/a/f3.txt"},
         {"Asset.Properties", "Asset.Properties"}},
        {{"listed alpha/data/a f3.txt", "unlisted alpha/data/a ferret.txt", "unlisted alpha/data/a f.txt"}, {}}}},
      // An editor's save keeps the asset's entry, its id and properties, and
      // a temporary name that came and went publishes nothing.
      {"AssetSavedByAnEditor",
       {"container alpha/data/a", "write alpha/data/a/f.txt", "write alpha/data/a/g.txt"},
       {{{"remember-asset alpha/data/a f.txt", "remember-asset alpha/data/a g.txt", "vim-save alpha/data/a/f.txt"},
         {},
         {"AssetFile"}},
        {{"same-asset alpha/data/a f.txt", "unlisted alpha/data/a f.txt~"}, {}},
        {{"gedit-save alpha/data/a/g.txt"}, {}, {"AssetFile"}},
        {{"same-asset alpha/data/a g.txt", "unlisted alpha/data/a .goutputstream-SAVED"}, {}}}},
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
      // The same for a container with a sub-container and a name of the
      // user's: both keep their ids and the name, and no update inserts an
      // id that the state still holds elsewhere.
      {"ContainerWithANameMovedIntoAFolderMadeInTheSameQuietPeriod",
       {"container alpha/data/a", "container alpha/data/a/c", "set-name alpha/data/a HARBOR", "remember alpha/data/a",
        "remember alpha/data/a/c"},
       {{{"mkdir alpha/data/nn", "mv alpha/data/a alpha/data/nn/a"}, {"Subgraph.Inserted"}},
        {{"same-id alpha/data/a alpha/data/nn/a", "same-id alpha/data/a/c alpha/data/nn/a/c",
          "named alpha/data/nn/a HARBOR"},
         {}}}},
      // A name that a user gave a container stays, through its folder's
      // reading, its move and the start-up, until the folder is renamed.
      {"StoredNameOfTheUsersStaysUntilItsFolderIsRenamed",
       {"container alpha/data/named", "container alpha/data/kept", "set-name alpha/data/kept HARBOR", "mkdir alpha/data/p"},
       {{{"set-name alpha/data/named QUAY"}, {"Container.Properties.Modified"}},
        {{"write alpha/data/named/f.csv", "write alpha/data/kept/g.csv"}, {"Container.Assets", "Container.Assets"}},
        {{"named alpha/data/named QUAY", "named alpha/data/kept HARBOR"}, {}},
        {{"mv alpha/data/kept alpha/data/p/kept"}, {"Subgraph.Moved"}},
        {{"named alpha/data/p/kept HARBOR"}, {}},
        {{"mv alpha/data/named alpha/data/renamed"}, {"Subgraph.Renamed"}},
        {{"named alpha/data/renamed renamed"}, {}}}},
      // Records whose ids no project holds (a container the desktop made, a
      // tree brought in from outside every project) keep them; a copy of a
      // container another project holds gets new ones.
      {"ArrivingRecordsHeldInNoProjectKeepTheirIds",
       {"container outside/t", "container outside/t/u", "remember outside/t", "remember outside/t/u",
        "container beta/data/b", "remember beta/data/b"},
       {{{"container alpha/data/made", "remember alpha/data/made", "container alpha/data/x/y", "remember alpha/data/x/y",
          "cp-r outside/t alpha/data/t", "cp-r beta/data/b alpha/data/b"},
         {"Subgraph.Inserted"}},
        {{"same-id alpha/data/made alpha/data/made", "same-id alpha/data/x/y alpha/data/x/y",
          "same-id outside/t alpha/data/t", "same-id outside/t/u alpha/data/t/u", "other-id beta/data/b alpha/data/b",
          "records alpha/data/x"},
         {}}}},
      // A container's record copied over another's: the folder that took an
      // id the state held elsewhere is the copy, whichever records are older.
      {"ContainerRecordCopiedOverAnothersGivesTheCopyANewId",
       {"container alpha/data/a", "container alpha/data/b", "remember alpha/data/a", "remember alpha/data/b"},
       {{{"cp alpha/data/b/.zarp/container.json alpha/data/a/.zarp/container.json"}, {"Container.Properties.Modified"}},
        {{"same-id alpha/data/b alpha/data/b", "other-id alpha/data/b alpha/data/a", "other-id alpha/data/a alpha/data/a"},
         {}}}},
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
      // The folders without records get them once the watcher has been
      // quiet (a command may still be at work in them).
      {"ChangesMadeWhileTheDaemonWasDown",
       {"container alpha/data/a", "remember alpha/data/a", "mkdir alpha/data/new/sub", "write alpha/data/a/f.txt",
        "cp-r alpha/data/a alpha/data/copy"},
       {{{"listed alpha/data/a f.txt", "same-id alpha/data/a alpha/data/a", "other-id alpha/data/a alpha/data/copy"}, {}},
        {{"records alpha/data/new", "records alpha/data/new/sub"}, {}}}},
      // A container's records removed while its folder stays: the removal
      // is published once and nothing is written back while the daemon
      // runs (a command removing the tree would fail on what it wrote); the
      // next start gives the folder a new container's, as any plain folder.
      {"ContainerRecordsRemovedWhileItsFolderStays",
       {"container alpha/data/a", "container alpha/data/a/b", "write alpha/data/a/f.csv", "remember alpha/data/a"},
       {{{"rm -rf alpha/data/a/.zarp"},
         {"Container.Properties.Removed", "Container.Settings.Removed", "Container.Assets.Removed"},
         {"Container.Properties.Created", "Container.Settings.Created", "Container.Assets.Created"}},
        {{"absent alpha/data/a/.zarp"}, {}},
        {{"restart"}, {}},
        {{"records alpha/data/a", "listed alpha/data/a f.csv", "other-id alpha/data/a alpha/data/a"}, {}}}},
      // Some of a container's records removed, while the daemon runs and while
      // it is down: while it runs nothing is written back; at a start the
      // missing ones are written as a new container's, the others kept.
      {"ContainerRecordsRemovedInPart",
       {"container alpha/data/a", "container alpha/data/p", "rm -rf alpha/data/p/.zarp/assets.json",
        "write alpha/data/p/g.csv", "remember alpha/data/a"},
       {{{"listed alpha/data/p g.csv"}, {}},
        {{"rm -rf alpha/data/a/.zarp/container.json", "rm -rf alpha/data/a/.zarp/container_settings.json"},
         {"Container.Properties.Removed", "Container.Settings.Removed"},
         {"Container.Properties.Created", "Container.Settings.Created"}},
        {{"absent alpha/data/a/.zarp/container.json", "absent alpha/data/a/.zarp/container_settings.json"}, {}},
        {{"restart"}, {}},
        {{"records alpha/data/a", "other-id alpha/data/a alpha/data/a", "named alpha/data/a a"}, {}}}},
      // A tree removed folder by folder, deepest first, with pauses longer
      // than the settle period, as a long `rm -rf` is settled half-way:
      // nothing is written into what is left of it, so every step succeeds.
      {"TreeRemovedFolderByFolderWhileTheDaemonSettles",
       {"container alpha/data/t", "container alpha/data/t/u", "container alpha/data/t/u/v", "write alpha/data/t/u/v/f.csv",
        "write alpha/data/t/u/g.csv"},
       {{{"rm -rf alpha/data/t/u/v/.zarp", "rm -rf alpha/data/t/u/v/f.csv"}, {"Container.Properties.Removed"},
         {"Container.Properties.Created"}},
        {{"absent alpha/data/t/u/v/.zarp", "rm -rf alpha/data/t/u/v"}, {"Subgraph.Removed"}},
        {{"rm -rf alpha/data/t/u/.zarp", "rm -rf alpha/data/t/u/g.csv"}, {"Container.Properties.Removed"},
         {"Container.Properties.Created"}},
        {{"absent alpha/data/t/u/.zarp", "rmdir alpha/data/t/u", "rm -rf alpha/data/t/.zarp"},
         {"Subgraph.Removed", "Container.Properties.Removed"}, {"Container.Properties.Created"}},
        {{"rmdir alpha/data/t"}, {"Subgraph.Removed"}}}},
      // A tree copied and removed again before the watcher was quiet: the
      // copy is never written into (its removal succeeds) nor taken in; a
      // copy that stays is taken in once quiet, with new ids.
      {"CopyRemovedRightAfterItArrived",
       {"container alpha/data/t", "container alpha/data/t/u", "write alpha/data/t/u/f.csv", "write alpha/data/t/g.csv",
        "remember alpha/data/t"},
       {{{"cp-r alpha/data/t alpha/data/t2", "sleep 150", "rm-strict alpha/data/t2"}, {}, {"Subgraph.Inserted"}},
        {{"absent alpha/data/t2", "cp-r alpha/data/t alpha/data/t3"}, {"Subgraph.Inserted"}},
        {{"other-id alpha/data/t alpha/data/t3", "same-id alpha/data/t alpha/data/t"}, {}}}},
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
  return kRows;
}

}  // namespace zarp::project_daemon::convergence
