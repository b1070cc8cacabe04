/*
 * Checks how event records are built and compared. Each new_event call makes an id of its own but
 * takes over the parent and the time it is given, and add_path appends paths in the order of the
 * calls.
 */
#include "local/fs_daemon/src/event.h"

#include <gtest/gtest.h>

namespace zarp::fs_daemon {
namespace {

TEST(EventRecord, EventsOfOneChangeShareParentAndTimeButNotId) {
  ResourceId fs_id = ResourceId::new_v7();
  auto t = std::chrono::steady_clock::now();
  Event a = add_path(new_event(fs_id, t, event_kind::Graph{event::graph::Removed{}}), "/p/data/a");
  // The inner add_path runs first, which puts the old path ahead of the new one.
  Event b = add_path(add_path(new_event(fs_id, t, event_kind::Container{event::container::Renamed{}}), "/p/data/a"),
                     "/p/data/b");
  EXPECT_NE(a.id, b.id);
  EXPECT_LT(a.id, b.id);  // time-ordered
  EXPECT_EQ(a.id.version(), 7);
  EXPECT_EQ(a.parent, b.parent);
  EXPECT_EQ(a.parent, EventParent{event_parent::Fs{fs_id}});
  EXPECT_EQ(a.time, b.time);
  EXPECT_EQ(b.paths, (std::vector<std::filesystem::path>{"/p/data/a", "/p/data/b"}));  // old path first
}

TEST(EventRecord, KindsCompareByTheWholePath) {
  using namespace event;
  EventKind data = event_kind::Container{container::Properties{static_resource::Modified{ModifiedKind::Data}}};
  EventKind other = event_kind::Container{container::Properties{static_resource::Modified{ModifiedKind::Other}}};
  // Differs from `data` only at the middle level, Settings in place of Properties, while `other`
  // differs only in the innermost value; comparing just the outermost kind would call all three
  // equal.
  EventKind settings = event_kind::Container{container::Settings{static_resource::Modified{ModifiedKind::Data}}};
  EventKind asset = event_kind::AssetFile{resource::Modified{ModifiedKind::Data}};
  EventKind file = event_kind::File{resource::Modified{ModifiedKind::Data}};
  EXPECT_EQ(data, (EventKind{event_kind::Container{container::Properties{static_resource::Modified{ModifiedKind::Data}}}}));
  EXPECT_NE(data, other);
  EXPECT_NE(data, settings);
  EXPECT_NE(asset, file);  // same payload type, different resource
  EXPECT_EQ(EventKind{event_kind::Project{project::Modified{}}}, EventKind{event_kind::Project{project::Modified{}}});
}

}  // namespace
}  // namespace zarp::fs_daemon
