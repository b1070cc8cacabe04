/*
 * Builds events and turns a batch of them into one JSON payload. Event::create stamps the id, and
 * write_events passes each event to the record codec defined here, which reaches the kind through
 * the tagged-union codecs.
 */
#include "desktop/lib/src/event.h"

#include "local/project_daemon/src/state/tagged_union.h"

namespace zarp::json {

// These specialisations must precede the first use of the codecs they replace, so they stand above
// the codec of Event.
template <>
struct Codec<desktop::event::FileState> : TaggedUnionCodec<desktop::event::FileState> {};
template <>
struct Codec<desktop::event::App> : TaggedUnionCodec<desktop::event::App> {};
template <>
struct Codec<desktop::event::ProjectManifest> : TaggedUnionCodec<desktop::event::ProjectManifest> {};
template <>
struct Codec<desktop::event::EventKind> : TaggedUnionCodec<desktop::event::EventKind> {};

template <>
struct RecordInfo<desktop::event::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr auto fields =
      std::tuple{Field{"id", &desktop::event::Event::id}, Field{"parent", &desktop::event::Event::parent},
                 Field{"kind", &desktop::event::Event::kind}};
};
ZARP_JSON_DEFINE_WRITE_RECORD(desktop::event::Event)

}  // namespace zarp::json

namespace zarp::desktop::event {

Event Event::create(EventKind kind, const ResourceId& parent) {
  // The id is new on each call, so two events made from one update share their parent but not
  // their id.
  return Event{ResourceId::new_v7(), parent, std::move(kind)};
}

std::string project_topic(const ResourceId& project) { return "zarp:project/" + to_string(project); }

Result<std::string, json::Error> write_events(std::span<const Event> events) {
  std::string out;
  json::TextWriter w(out, json::Layout::Compact);
  w.begin_array();
  for (const Event& e : events) json::Codec<Event>::write(w, e);
  w.end_array();
  // Tested after the closing bracket: one unwritable event fails the whole batch, and the partial
  // text is dropped.
  if (w.failure()) return Err{json::Error{*w.failure(), std::nullopt, 0}};
  return out;
}

}  // namespace zarp::desktop::event
