#pragma once

// A reconciliation of one held folder with the disk, shared by the
// reconciliations of events and by the settle pass: its comparison of a held
// sub-tree with the folder's tree on disk (reconcile.cpp) and the steps that
// apply what differs, writing records and publishing (reconcile_apply.cpp).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "local/project_daemon/src/write/arriving_trees.h"
#include "local/project_daemon/src/event/event_context.h"
#include "local/project_daemon/src/event/reconcile.h"
#include "local/project_daemon/src/event/reconcile_parts.h"
#include "local/project_daemon/src/state/daemon_state.h"
#include "local/project_daemon/src/state/node_graph.h"
#include "local/src/common/io_error.h"

namespace zarp::project_daemon::reconcile_parts {

struct Reconciliation {
  EventContext& context;
  const ResourceId& parent;
  fs::path project;
  ResourceId project_id;
  fs::path data_folder;
  fs::path folder;      // the reconciled folder
  fs::path graph_path;  // its graph path
  std::vector<Update> updates;

  // Whether the watcher has been quiet for the settle period (the settle
  // pass, owed work): only then are the records owed inside the folder
  // written, so that a folder that a command is still working in (`rm -rf`
  // removing a tree from below) gets none written into it meanwhile.
  bool quiet = false;

  // Whether owed records are written in this run: once quiet, or when the
  // context does not make them wait.
  bool writes_owed() const { return quiet || !context.writes_wait_for_quiet; }

  // Whether the tree that arrived at `folder` waits to be taken in: until the
  // watcher is quiet, or while a command may still be at work in it.
  bool arrival_waits(const fs::path& folder) const;

  const NodeGraph& graph() const {
    return *find_project(context.state, project)->fs_resource.present->graph.present;
  }

  void publish(update::Project change);
  void publish_subgraph(update::Subgraph change) { publish(update::Project{update::Project::Subgraph{std::move(change)}}); }

  void remove(const fs::path& path);

  // A folder to hang into the graph: its tree as loaded with the update
  // that publishes it, and what became owed while its records were written.
  struct Arrival {
    fs::path at;
    fs::path parent_path;
    bool prepare = false;
    std::vector<OwedRecords> owed;
    std::vector<WrittenId> written;  // the container ids its preparation wrote
    Result<NodeGraph, ErrorKind> loaded = Err{ErrorKind::NotFound};
    Graph serialized;
  };

  // Writes the records of `arrival.at` when it is to be prepared (keeping
  // the ids of the containers that `keep` names), then loads it. A
  // container loaded anew keeps its ids, but the plain folders that arrived
  // inside it still get records; the containers that `held` names follow
  // their files as kept ones do. Touches the disk only (what becomes owed
  // is kept in the arrival), so arrivals are made ready side by side: each
  // waits for its own flushes.
  void make_ready(Arrival& arrival, const KeepsIds& keep, const HeldContainer& held) const;

  // Hangs a ready arrival under the node at its parent path.
  void hang(Arrival& arrival);

  template <class T, class Equal, class Action, class Wrap>
  void follow_resource(const fs::path& path, const DataResource<T>& held, DataResource<T> now, Equal equal,
                       Action action, Wrap wrap);

  // Whether making `node` hold `now` changes nothing: follow_container
  // would do nothing. Reads only.
  static bool follows_unchanged(const Node& node, const state::Container& now);

  // Makes the node at `path` hold `now`, publishing each file that changed.
  void follow_container(const fs::path& path, const state::Container& held, state::Container now);

  // Makes the presence of every entry of the held containers that a link
  // of its folder backs (its first name is the link's) what the one test of
  // a fresh load gives now: a link's target can go or come anywhere (in
  // this data tree or outside it) with no event in the link's folder. Links
  // whose targets lie outside every watched project are only seen so when
  // a change somewhere brings a settle pass. One test per such
  // entry, side by side; the nodes without links cost a look at their
  // names only. Publishes FileCreated or FileRemoved for each that changed.
  void follow_linked_entries();

  // A kept container's folder, its container as just read, whether it is a
  // container folder (any but the data folder), the names of its regular
  // files when the read listed them (else they are listed when needed), the
  // files the state held it with, and whether this run found its folder
  // renamed (its name is then saved: a rename that the handlers missed
  // leaves its old name stored). A stored name is a user's to set: nothing
  // else makes it follow the folder's.
  struct KeptFolder {
    fs::path at;
    state::Container fresh;
    bool named = false;
    std::optional<std::vector<fs::path>> files;
    HeldFiles held;
    bool renamed = false;
  };

  // What a kept container's records owe to its folder, worked out from the
  // disk: "container.json" with the folder's name after a rename,
  // "assets.json" following its files. A text that could not be made is the
  // error it is logged by.
  struct KeptWrites {
    bool reload = false;
    std::optional<Result<std::string, local::IoError>> properties;
    std::optional<Result<std::string, local::IoError>> assets;
  };

  // Reads only; safe to run for several folders at once.
  static KeptWrites kept_writes(FolderReadings& readings, const KeptFolder& kept);

  // What writing a kept container's records came to: for its name and for
  // its asset list, the error of making the text or of writing it.
  struct KeptSettled {
    bool reload = false;
    std::optional<local::IoError> name_text, assets_text, name_written, assets_written;
  };

  // The part of settling the kept containers that changes the state, before
  // their disk work: once the watcher is quiet, a folder that arrived and
  // moved before its records could be written (its owed entry followed it
  // here) gets them; what fails stays owed. A folder whose records were
  // removed gets none while the daemon runs: the state holds them as not
  // found, as the removal was published.
  std::vector<KeptSettled> begin_kept(const std::vector<KeptFolder>& kept);

  // Writes what a kept container's records owe to its folder (its name
  // after a rename or move, its asset list after files came and went), each
  // record flushed on its own, and reads the container back when they
  // changed. Touches the disk only; safe to run for several folders at once
  // (many flushes waiting side by side share the file system's commits,
  // where a flush of the whole file system would also wait for every other
  // program's unwritten data).
  static void settle_kept(FolderReadings& readings, KeptFolder& kept, KeptSettled& settled);

  // Logs what could not be written (a name that is not saved stays owed);
  // each kept folder's `fresh` is then its container as the disk now holds
  // it.
  void finish_kept(std::vector<KeptFolder>& kept, const std::vector<KeptSettled>& settled);

  // The kept containers of a run, with their nodes and graph paths, and
  // what settling them came to.
  struct KeptRun {
    std::vector<KeptFolder> folders;
    std::vector<Node> nodes;
    std::vector<fs::path> graph_paths;
    std::vector<KeptSettled> settled;
    std::vector<char> unchanged;  // written side by side: no vector<bool>
    void add(KeptFolder folder, Node node, fs::path graph_path) {
      folders.push_back(std::move(folder));
      nodes.push_back(std::move(node));
      graph_paths.push_back(std::move(graph_path));
    }
  };

  // The apply step that the settle pass and every reconciliation share:
  // begins settling the kept containers (begin_kept), then writes what
  // their records owe to their folders side by side with `n` calls of
  // `other` (more disk work, such as making arrivals ready), and works out
  // which stay as they are held.
  void settle_kept_folders(KeptRun& kept, size_t n, const std::function<void(size_t)>& other);

  // Then, once the graph holds the rest of what the run found, logs what
  // could not be written and makes each kept container that changed what
  // the disk holds (`unchanged`, called for each of the others, may note
  // what was read of them).
  void follow_kept_folders(KeptRun& kept, const std::function<void(size_t)>& unchanged = {});

  // Writes the new container records owed to `at`; whether they were.
  bool retry_owed_container(const fs::path& at);

  // Retries the records owed to folders inside the reconciled one, once the
  // watcher is quiet; the reconciliations owed inside it are this one. Entries whose folder is not
  // there wait for the moves this run finds (they follow their folder).
  void retry_owed_records();

  // Once the sub-tree is as the disk holds it: records owed inside it to a
  // folder that is gone can never be written (a reconciliation owed meanwhile
  // is done once the watcher is quiet). Asset-list edits wait for the move
  // that the events of their folder ran ahead of, until the watcher is quiet.
  void drop_owed_records_gone();

  // The folder of a graph path of the project.
  fs::path folder_at(const fs::path& path) const {
    return path == "/" ? data_folder : data_folder / path.relative_path();
  }

  // The one container at the reconciled folder, without its sub-folders.
  void run_container(const Node& node);

  // Makes the held sub-tree at the reconciled folder (`top` its node) what
  // the disk holds: the two are compared, then the held folders that are
  // gone leave, moved ones follow, arrivals hang in and kept ones follow
  // their records, each written to disk and published.
  void run(const Node& top);
};

}  // namespace zarp::project_daemon::reconcile_parts
