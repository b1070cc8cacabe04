// Front-end events: what the desktop tells its web front end about a change
// that the project daemon published. Each event is made from one daemon
// `Update` and carries that update's id as its `parent`; its own `id` is a
// fresh version-7 UUID, so events made one after another sort in the order
// they were made.
//
// An event goes out on one topic: "zarp:user" for the active user,
// "zarp:project_manifest" for the user's project list and "zarp:project/<id>"
// (the project's id in lower case, 49 characters) for a change inside a
// project. The payload of one emission is the JSON array of a topic's events.
//
// JSON form: {"id": <uuid>, "parent": <uuid>, "kind": <kind>}, kinds
// externally tagged ({"User": null}, {"ProjectManifest": "Corrupted"},
// {"Project": <the project update as the daemon published it>}). Writing
// fails only for a path that is not UTF-8 ("path contains invalid UTF-8
// characters"). Plain values; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/project/user.h"
#include "local/project_daemon/src/state/alternatives.h"
#include "local/project_daemon/src/state/records.h"
#include "local/project_daemon/src/state/reply.h"
#include "local/project_daemon/src/state/update.h"

namespace zarp::desktop::event {

// Whether an application file became unreadable or readable again.
struct FileState {
  ZARP_UNION_UNIT(Corrupted);
  ZARP_UNION_UNIT(Repaired);
  std::variant<Corrupted, Repaired> value;
  bool operator==(const FileState&) const = default;
};

// The format carries it; nothing makes it.
struct App {
  ZARP_UNION_NEWTYPE(UserManifest, FileState);
  ZARP_UNION_NEWTYPE(LocalConfig, FileState);
  std::variant<UserManifest, LocalConfig> value;
  bool operator==(const App&) const = default;
};

// A change of the active user's project list.
struct ProjectManifest {
  ZARP_UNION_NEWTYPE(Added, std::vector<ProjectEntry>);  // [folder, its data] per taken project
  ZARP_UNION_NEWTYPE(Removed, std::vector<std::filesystem::path>);
  ZARP_UNION_UNIT(Corrupted);
  ZARP_UNION_UNIT(Repaired);
  std::variant<Added, Removed, Corrupted, Repaired> value;
  bool operator==(const ProjectManifest&) const = default;
};

struct EventKind {
  ZARP_UNION_NEWTYPE(User, std::optional<zarp::User>);  // the active user now, none when signed out
  ZARP_UNION_NEWTYPE(App, event::App);
  ZARP_UNION_NEWTYPE(ProjectManifest, event::ProjectManifest);
  ZARP_UNION_NEWTYPE(Project, update::Project);  // a copy of the daemon's project update
  std::variant<User, App, ProjectManifest, Project> value;
  bool operator==(const EventKind&) const = default;
};

struct Event {
  ResourceId id;
  ResourceId parent;  // the id of the daemon update it was made from
  EventKind kind;

  // Every event is made here: `kind`, `parent` and a new version-7 id.
  static Event create(EventKind kind, const ResourceId& parent);
  bool operator==(const Event&) const = default;
};

inline constexpr std::string_view kUserTopic = "zarp:user";
inline constexpr std::string_view kProjectManifestTopic = "zarp:project_manifest";
// "zarp:project/" and the project's id as lower-case hyphenated text.
std::string project_topic(const ResourceId& project);

// An event and the topic it goes out on.
using TopicEvent = std::pair<std::string, Event>;
using TopicEvents = std::vector<TopicEvent>;

// The payload of one emission: the JSON array of `events`, in order. Fails
// with the writer's error when one of them holds a path that is not UTF-8.
Result<std::string, json::Error> write_events(std::span<const Event> events);

}  // namespace zarp::desktop::event

namespace zarp::json {

ZARP_JSON_WRITE_CODEC(desktop::event::Event);

}  // namespace zarp::json
