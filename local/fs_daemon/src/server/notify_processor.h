// From one debounced batch of notifications to the watcher's file-system
// events: the filters, the pairing of notifications that belong together,
// the conversion of the rest one by one, and the upkeep of the
// file-identifier cache.
//
// Runs on the watcher thread only. The batch belongs to the caller and must
// outlive the results, whose `sources` and `events` point into it. Nothing
// fails outward: a notification that cannot become an event becomes a
// ProcessingError or leaves no trace. A notification with a wrong number of
// paths is a broken invariant ("invalid paths").
#pragma once

#include <deque>
#include <unordered_map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "local/fs_daemon/src/server/watcher_state.h"

namespace zarp::fs_daemon {

using NotificationRefs = std::vector<const notify::Notification*>;

// The four filters; each keeps the order of what it keeps.
// Drops what the daemon never handles (access, metadata, ...) and the
// ".DS_Store" and ".~...#" editor files.
NotificationRefs filter_temp_files(const NotificationRefs& list);
// A creation or a file's rename (both halves seen) below a folder that a
// later notification of the batch renames takes the paths it has after the
// rename, in a copy kept in `rewritten`: by the time the batch is read the
// entry is there, and at its old path it would look gone again and be left
// out (a folder made just before a folder above it was renamed would never
// be reported; a file renamed so would be told as lost, not as renamed).
// When `original_of` is given, each copy is noted there with the
// notification it was made of.
NotificationRefs follow_later_folder_renames(
    const NotificationRefs& list, std::deque<notify::Notification>& rewritten,
    std::unordered_map<const notify::Notification*, const notify::Notification*>* original_of = nullptr);
// Drops what lies inside a folder created or removed as a whole: a removal
// or change only when no rename of that folder, or of one between it and
// the entry, came between the two in the batch.
NotificationRefs drop_nested_notifications(const NotificationRefs& list);
// Drops modifications of paths created in the same batch.
NotificationRefs drop_modifications_of_created(const NotificationRefs& list);
// Drops single-path notifications whose path matches an ignore pattern.
NotificationRefs filter_ignored_paths(const NotificationRefs& list, const std::vector<GlobPattern>& ignore);

// Pairs the lone halves of a rename by file identifier, and a removal and a
// creation of one path (a replaced item): the events made from pairs and
// the notifications set aside, in the order set aside.
std::pair<std::vector<FsEvent>, NotificationRefs> convert_notify_events(const WatcherDaemon& watcher,
                                                                       const NotificationRefs& list);

// One notification on its own: nothing, an event, or why it failed.
using SingleConversion = std::variant<std::monostate, FsEvent, ProcessingErrorKind>;
SingleConversion convert_notification(const WatcherConfig& config, const notify::Notification& n);

// The whole conversion of a batch: events of single conversions first, then
// those of pairs; errors of single conversions. Updates the cache last.
std::pair<std::vector<FsEvent>, std::vector<ProcessingError>> process_notify_events(
    const WatcherDaemon& watcher, const std::vector<notify::Notification>& batch);

}  // namespace zarp::fs_daemon
