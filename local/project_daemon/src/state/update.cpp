#include "local/project_daemon/src/state/update.h"

#include <new>

#include "local/project_daemon/src/state/update_codecs.h"

namespace zarp::json {

// The struct variant, named so that reading errors say "struct variant X::Y".
template <>
struct RecordInfo<UpdateKind::Project> {
  static constexpr std::string_view name = "variant UpdateKind::Project";
  static constexpr auto fields = std::tuple{Field{"project", &UpdateKind::Project::project},
                                            Field{"path", &UpdateKind::Project::path},
                                            Field{"update", &UpdateKind::Project::update}};
};

// The union of kinds; its codec is compiled here only (a project update's
// own union is compiled in update_project.cpp).
template <>
struct Codec<UpdateKind> : TaggedUnionCodec<UpdateKind> {};

template <>
struct RecordInfo<Update> {
  static constexpr std::string_view name = "Update";
  static constexpr auto fields =
      std::tuple{Field{"id", &Update::id}, Field{"parent", &Update::parent}, Field{"kind", &Update::kind}};
};
ZARP_JSON_DEFINE_RECORD(Update)

}  // namespace zarp::json

namespace zarp {

namespace {

template <class At>
std::string write_update_batch_of(size_t count, At at, std::vector<DroppedUpdate>* dropped) {
  std::string out;
  out.reserve(128);
  out += '[';
  bool first = true;
  std::string one;
  for (size_t i = 0; i < count; ++i) {
    one.clear();
    json::TextWriter w(one, json::Layout::Compact);
    json::Codec<Update>::write(w, at(i));
    if (w.failure()) {
      if (dropped) dropped->push_back(DroppedUpdate{i, *w.failure()});
      continue;
    }
    if (!first) out += ',';
    first = false;
    out += one;
  }
  out += ']';
  return out;
}

}  // namespace

std::string write_update_batch(const UpdateBatch& updates, std::vector<DroppedUpdate>* dropped) {
  return write_update_batch_of(updates.size(), [&](size_t i) -> const Update& { return updates[i]; }, dropped);
}

std::string write_update_refs(std::span<const Update* const> updates, std::vector<DroppedUpdate>* dropped) {
  return write_update_batch_of(updates.size(), [&](size_t i) -> const Update& { return *updates[i]; }, dropped);
}

Result<UpdateBatch, json::Error> read_update_batch(std::string_view text) {
  json::TextReader reader(text);
  json::TextIn in(reader);
  // A batch too large for the memory left is refused like one that does not
  // read: the listener drops it and lives on.
  try {
    UpdateBatch batch = ZARP_TRY(json::SequenceCodec<UpdateBatch>::read(in));
    ZARP_TRY(reader.finish());
    return batch;
  } catch (const std::bad_alloc&) {
    return Err{json::Error{"out of memory reading the update batch", std::nullopt, 0}};
  }
}

}  // namespace zarp
