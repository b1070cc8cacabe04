#include "local/fs_daemon/src/server/daemon.h"

#include <sys/stat.h>

#include "local/fs_daemon/src/server/batch_router.h"
#include "local/fs_daemon/src/server/notify_processor.h"
#include "local/fs_daemon/src/server/trash.h"
#include "local/src/common/path_components.h"
#include "platform/src/fs.h"
#include "platform/src/log.h"

namespace zarp::fs_daemon {

namespace {

namespace fs = std::filesystem;

// The notifier's answer for a path that does not exist, in any of its forms.
bool daemon_not_found(const notify::NotifyError& e) {
  if (std::holds_alternative<notify::PathNotFound>(e.kind)) return true;
  if (auto* io = std::get_if<notify::Io>(&e.kind)) return io->kind == ErrorKind::NotFound;
  if (auto* g = std::get_if<notify::Generic>(&e.kind))
    return g->message.find("neither a file nor a directory") != std::string::npos;
  return false;
}

void daemon_forget_root(WatcherDaemon& w, const fs::path& path) {
  // REQUIRES: the root list is locked by the caller.
  std::erase_if(w.roots->roots, [&](const fs::path& r) { return local::same_path(r, path); });
  std::lock_guard cache_lock(w.cache->mutex);
  w.cache->cache.forget(path);
}

void daemon_unwatched(WatcherDaemon& w, const fs::path& path, const ActorReply& reply) {
  if (!reply.ok() && !std::holds_alternative<notify::WatchNotFound>(reply.error().kind))
    throw BrokenInvariant("assertion failed: unwatch fails only for a path that is not watched");
  // Not watched by the notifier, it is waiting with the path watcher; a root
  // that went away may be waiting there while the notifier still holds it.
  w.path_watcher.send(path_watcher_message::Remove{path}).unwrap();
}

// A watch that failed for another reason than a missing path (the kernel's
// watch limit, an I/O error) is the daemon's to know: it names the path.
void daemon_report_watch_error(WatcherDaemon& w, notify::NotifyError error, const fs::path& path) {
  if (std::none_of(error.paths.begin(), error.paths.end(), [&](const fs::path& p) { return local::same_path(p, path); }))
    error.paths.insert(error.paths.begin(), path);
  w.output.send(watcher_message::Err{{watcher_error::Watch{std::move(error)}}}).unwrap();
}

void daemon_watch(WatcherDaemon& w, const fs::path& path) {
  if (!path.is_absolute()) throw BrokenInvariant("assertion failed: path.is_absolute()");
  ActorReply reply = request_watch(w.actor, path);
  // A missing path is watched once it exists. Other failures leave the path
  // in the root list (at the watch limit, the part watched is followed) and
  // are reported.
  if (!reply.ok()) {
    if (daemon_not_found(reply.error())) w.path_watcher.send(path_watcher_message::Add{path}).unwrap();
    else daemon_report_watch_error(w, std::move(reply).error(), path);
  }
  std::lock_guard roots_lock(w.roots->mutex);
  auto& roots = w.roots->roots;
  if (std::none_of(roots.begin(), roots.end(), [&](const fs::path& r) { return local::same_path(r, path); }))
    roots.push_back(path);
  std::lock_guard cache_lock(w.cache->mutex);
  w.cache->cache.learn(path, true);
}

void daemon_unwatch(WatcherDaemon& w, const fs::path& path) {
  if (!path.is_absolute()) throw BrokenInvariant("assertion failed: path.is_absolute()");
  daemon_unwatched(w, path, request_unwatch(w.actor, path));
  std::lock_guard roots_lock(w.roots->mutex);
  daemon_forget_root(w, path);
}

void daemon_unwatch_all(WatcherDaemon& w) {
  std::lock_guard roots_lock(w.roots->mutex);
  const std::vector<fs::path> roots = w.roots->roots;
  for (const auto& root : roots) {
    daemon_unwatched(w, root, request_unwatch(w.actor, root));
    daemon_forget_root(w, root);
  }
  if (!w.roots->roots.empty()) throw BrokenInvariant("assertion failed: roots.is_empty()");
}

void daemon_command(WatcherDaemon& w, WatcherCommand command) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, watcher_command::Watch>) daemon_watch(w, c.path);
        else if constexpr (std::is_same_v<C, watcher_command::Unwatch>) daemon_unwatch(w, c.path);
        else if constexpr (std::is_same_v<C, watcher_command::UnwatchAll>) daemon_unwatch_all(w);
        else resolve_final_path(w, c.path, c.reply);
      },
      command);
}

// The path a notification says is gone from its place, if any.
const fs::path* daemon_gone_path(const notify::Notification& n) {
  if (n.paths.empty()) return nullptr;
  if (std::holds_alternative<notify::Remove>(n.kind)) return &n.paths[0];
  const auto* m = std::get_if<notify::Modify>(&n.kind);
  if (m == nullptr || m->sort != notify::ModifySort::Name) return nullptr;
  if (m->half == notify::RenameHalf::From || m->half == notify::RenameHalf::Both || m->half == notify::RenameHalf::Any)
    return &n.paths[0];
  return nullptr;
}

// A root that went away (removed, renamed, moved, also into another root)
// has lost its watches: the path watcher waits for it to come back, and it
// is watched again then. After lost events every missing root is. The same
// for an application file whose folder went away.
void daemon_follow_vanished_roots(WatcherDaemon& w, const std::vector<notify::Notification>& batch, bool rescan) {
  std::vector<fs::path> roots;
  {
    std::lock_guard roots_lock(w.roots->mutex);
    roots = w.roots->roots;
  }
  std::vector<fs::path> gone;
  auto note_gone = [&](const fs::path& root) {
    if (std::none_of(gone.begin(), gone.end(), [&](const fs::path& g) { return local::same_path(g, root); }))
      gone.push_back(root);
  };
  for (const auto& root : roots) {
    if (rescan && !platform::entry_exists(root)) note_gone(root);
    for (const auto& n : batch)
      if (const fs::path* p = daemon_gone_path(n); p && local::same_path(*p, root)) note_gone(root);
  }
  // An application file is watched through its folder: once the folder has
  // gone too, the file is waited for.
  for (const fs::path* file : {&w.config.user_manifest, &w.config.project_manifest, &w.config.local_config})
    for (const auto& n : batch)
      if (const fs::path* p = daemon_gone_path(n);
          p && local::same_path(*p, *file) && !platform::entry_exists(file->parent_path()))
        note_gone(*file);
  for (auto& root : gone) w.path_watcher.send(path_watcher_message::Add{std::move(root)}).unwrap();
}

// A batch whose classification threw (out of memory, a broken invariant):
// the watcher goes on, and the daemon is told what the batch covered as
// changes it could not classify, so that it reads those places again from
// the disk. Events of the batch already sent stay sent.
void daemon_batch_lost(WatcherDaemon& w, const std::vector<notify::Notification>& batch, const std::exception& e) {
  platform::log_error(std::string("watcher: classification of a batch failed, its paths are read again: ") + e.what());
  watcher_error::Processing lost{batch, ProcessingErrorKind::InvalidState, {}};
  (void)w.output.send(watcher_message::Err{{std::move(lost)}});
}

void daemon_batch(WatcherDaemon& w, notify::DebouncedBatch batch) {
  if (auto* errors = std::get_if<std::vector<notify::NotifyError>>(&batch)) {
    std::vector<WatcherError> out;
    for (auto& e : *errors) out.emplace_back(watcher_error::Watch{std::move(e)});
    w.output.send(watcher_message::Err{std::move(out)}).unwrap();
    return;
  }
  const auto& notifications = std::get<std::vector<notify::Notification>>(batch);
  const bool rescan = std::any_of(notifications.begin(), notifications.end(),
                                  [](const notify::Notification& n) { return n.attributes.rescan; });
  daemon_follow_vanished_roots(w, notifications, rescan);
  if (rescan) {
    std::lock_guard cache_lock(w.cache->mutex);
    std::vector<fs::path> roots;
    {
      std::lock_guard roots_lock(w.roots->mutex);
      roots = w.roots->roots;
    }
    for (const auto& r : roots) w.cache->cache.learn(r, true);
    w.output.send(watcher_message::Ok{}).unwrap();
    return;
  }
  try {
    auto [events, errors] = process_notify_events(w, notifications);
    auto [trash_events, trash_errors] = process_trash_events(w, std::move(events), std::move(errors));
    finish_notification_batch(w, std::move(trash_events), std::move(trash_errors));
  } catch (const std::exception& e) {
    daemon_batch_lost(w, notifications, e);
  }
  // `notifications` (the batch) is released after everything that pointed into it.
}

void daemon_report(WatcherDaemon& w, PathReport report) {
  std::vector<FsEvent> events;
  // A path handed over more than once (a root that went away twice) is
  // taken over once.
  std::vector<fs::path> seen;
  for (const auto& path : report) {
    if (std::any_of(seen.begin(), seen.end(), [&](const fs::path& s) { return local::same_path(s, path); })) continue;
    seen.push_back(path);
    if (auto e = watch_found_path(w, path)) events.push_back(std::move(*e));
  }
  try {
    finish_path_report(w, std::move(events));
  } catch (const std::exception& e) {
    platform::log_error(std::string("watcher: classification of found paths failed, they are read again: ") +
                        e.what());
    watcher_error::Processing lost{{}, ProcessingErrorKind::InvalidState, std::move(seen)};
    (void)w.output.send(watcher_message::Err{{std::move(lost)}});
  }
}

}  // namespace

void add_watch_roots(WatcherStart& start, std::vector<fs::path> paths) {
  for (auto& p : paths) start.roots.push_back(std::move(p));
}

void run_fs_daemon_thread(WatcherStart start) { start_watcher(std::move(start)); }

void start_watcher(WatcherStart start) {
  auto [batch_tx, batch_rx] = platform::channel<notify::DebouncedBatch>();
  auto [actor_tx, actor_rx] = platform::channel<ActorRequest>();
  auto debouncer = notify::Debouncer::create(std::chrono::milliseconds(100), std::move(batch_tx)).unwrap();
  start_watcher_actor(WatcherActor{std::move(debouncer), std::move(actor_rx)}).unwrap();
  auto [report_tx, report_rx] = platform::channel<PathReport>();
  auto [message_tx, message_rx] = platform::channel<PathWatcherMessage>();
  start_path_watcher(new_path_watcher(std::move(report_tx), std::move(message_rx))).unwrap();
  auto cache = std::make_shared<SharedCache>();

  std::vector<fs::path> initial{start.config.user_manifest, start.config.project_manifest, start.config.local_config};
  initial.insert(initial.end(), start.roots.begin(), start.roots.end());
  std::vector<notify::NotifyError> errors;
  for (const auto& path : initial) {
    auto [reply_tx, reply_rx] = platform::reply_channel<ActorReply>();
    actor_tx.send(actor_request::Watch{path, std::move(reply_tx)}).unwrap();
    auto reply = reply_rx.recv();
    if (!reply) return;  // the actor has ended: no report, nothing more to do
    if (reply->ok()) {
      std::lock_guard lock(cache->mutex);
      cache->cache.learn(path, false);
      continue;
    }
    notify::NotifyError e = std::move(*reply).error();
    if (daemon_not_found(e)) {
      message_tx.send(path_watcher_message::Add{path}).unwrap();
      if (std::holds_alternative<notify::Generic>(e.kind)) e = notify::NotifyError{notify::PathNotFound{}, {}};
      if (std::none_of(e.paths.begin(), e.paths.end(), [&](const fs::path& p) { return local::same_path(p, path); }))
        e.paths.push_back(path);
    } else if (e.paths.empty()) {
      e.paths.push_back(path);
    }
    errors.push_back(std::move(e));
  }
  if (errors.empty()) {
    start.output.send(watcher_message::Ok{}).unwrap();
  } else {
    std::vector<WatcherError> report;
    for (auto& e : errors) report.emplace_back(watcher_error::Watch{std::move(e)});
    start.output.send(watcher_message::Err{std::move(report)}).unwrap();
  }

  auto roots = std::make_shared<SharedRoots>();
  roots->roots = std::move(start.roots);
  WatcherDaemon watcher{std::move(start.output), std::move(actor_tx), std::move(message_tx),
                        std::move(start.commands), std::move(batch_rx), std::move(report_rx),
                        std::move(start.config), std::move(cache), std::move(roots)};
  run_watcher_loop(watcher);
}

void run_watcher_loop(WatcherDaemon& w) {
  for (;;) {
    switch (platform::select(w.commands, w.batches, w.reports)) {
      case 0: {
        auto command = w.commands.recv();
        if (!command) return;
        daemon_command(w, std::move(command).value());
        break;
      }
      case 1: {
        auto batch = w.batches.recv();
        if (!batch) return;
        daemon_batch(w, std::move(batch).value());
        break;
      }
      default: {
        auto report = w.reports.recv();
        if (!report) return;
        daemon_report(w, std::move(report).value());
        break;
      }
    }
  }
}

std::optional<FsEvent> watch_found_path(WatcherDaemon& w, const fs::path& path) {
  ActorReply reply = request_watch(w.actor, path);
  if (!reply.ok()) {
    notify::NotifyError error = std::move(reply).error();
    if (daemon_not_found(error)) return std::nullopt;  // gone again: stays pending, tried at the next report
    // Reported once, not at every check: the path is taken over as it
    // stands (at the watch limit the part watched is followed).
    const bool partly_watched = std::holds_alternative<notify::TooManyWatches>(error.kind);
    daemon_report_watch_error(w, std::move(error), path);
    if (!partly_watched) {
      w.path_watcher.send(path_watcher_message::Remove{path}).unwrap();
      return std::nullopt;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // gone again
  // Something that is neither (a device, a socket) is no resource: stop
  // waiting for it.
  w.path_watcher.send(path_watcher_message::Remove{path}).unwrap();
  const auto now = std::chrono::steady_clock::now();
  if (S_ISDIR(st.st_mode)) return new_fs_event(fs_event_kind::Folder{fs_change::Created{path}}, now);
  if (S_ISREG(st.st_mode)) return new_fs_event(fs_event_kind::File{fs_change::Created{path}}, now);
  return std::nullopt;
}

}  // namespace zarp::fs_daemon
