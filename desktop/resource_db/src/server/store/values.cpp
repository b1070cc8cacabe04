/*
 * Turns model values into bound statement parameters and reads some of them back, and decides when
 * two path texts count as the same. The field writers bind into a Query that the caller owns and
 * keep no state between calls. Where a value can fail to convert, the conversion runs before the
 * bind, so its error goes back to the caller with that parameter not yet bound by the writer. The
 * path functions work on the text alone and never ask the file system.
 */
#include "desktop/resource_db/src/server/store/values.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "core/src/json/utf8.h"

namespace zarp::resource_db {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

DbError mismatch(std::string_view message) { return DbError{SQLITE_MISMATCH, std::string(message)}; }

// A null pointer stands for an absent value and becomes NULL, while an empty string is a value and
// is bound as empty text.
void bind_optional_text(Query& content, std::string_view field, const std::string* text) {
  if (text)
    content.bind_text(field, *text);
  else
    content.bind_null(field);
}

void bind_optional_resource_id(Query& content, std::string_view field, const ResourceId* rid) {
  if (rid)
    content.bind_blob(field, rid->bytes);
  else
    content.bind_null(field);
}

// The key keeps its own type: an integer key 7 is bound as the integer 7, not as the text "7".
void bind_key(Query& content, std::string_view field, const RecordId& id) {
  if (const auto* n = std::get_if<std::int64_t>(&id.key))
    content.bind_int(field, *n);
  else
    content.bind_text(field, std::get<std::string>(id.key));
}

// Encodes into a local text first and binds only when that worked; an encoding error comes back as
// SQLITE_MISMATCH with the encoder's message. The tags and metadata writers both end here.
template <class T>
Result<void, DbError> bind_json(Query& content, std::string_view field, const T& value) {
  auto text = json::encode_compact(value);
  if (!text.ok()) return Err{mismatch(text.error().message)};
  content.bind_text(field, *text);
  return {};
}

// The components of a path that count for same_path.
std::vector<std::string_view> path_components(std::string_view text) {
  std::vector<std::string_view> parts;
  // A leading separator becomes a component of its own, so "/a" and "a" stay different paths.
  if (!text.empty() && text.front() == '/') parts.push_back("/");
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    // Empty parts come from repeated or trailing separators. A "." is kept only as the very first
    // part: "./a//b/./" gives ".", "a", "b", while "/./a" gives "/", "a". A ".." is an ordinary
    // component here, so "a/../b" is not the same as "b".
    if (!part.empty() && (part != "." || (parts.empty() && at == 0))) parts.push_back(part);
    at = end + 1;
  }
  return parts;
}

}  // namespace

Result<std::int64_t, DbError> datetime_nanoseconds(const Timestamp& time) {
  std::int64_t seconds = time.seconds.time_since_epoch().count();
  std::int64_t nanoseconds = time.nanoseconds;
  // Before the epoch, the whole seconds alone may lie beyond the range that
  // the seconds and their nanoseconds together are within.
  if (seconds < 0) {
    // Moves one second into the nanoseconds, which leaves the sum unchanged. For -9223372037 s and
    // 145224192 ns, the seconds alone would overflow when scaled; as -9223372036 s and -854775808
    // ns they add up to exactly the smallest 64-bit integer.
    ++seconds;
    nanoseconds -= kNanosPerSecond;
  }
  std::int64_t scaled = 0, total = 0;
  // The builtins return true on overflow instead of wrapping, so an instant out of range becomes
  // an error and not a wrong date.
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &scaled) ||
      __builtin_add_overflow(scaled, nanoseconds, &total))
    return Err{DbError{SQLITE_RANGE, std::string(kDatetimeOutOfRange)}};
  return total;
}

Timestamp datetime_from_nanoseconds(std::int64_t nanoseconds) {
  std::int64_t seconds = nanoseconds / kNanosPerSecond;
  std::int64_t rest = nanoseconds % kNanosPerSecond;
  // Division truncates toward zero, but a Timestamp counts its nanoseconds forward from the whole
  // second. So -1 first gives 0 s and -1 ns, and is turned into -1 s and 999999999 ns.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  return Timestamp{std::chrono::sys_seconds(std::chrono::seconds(seconds)), static_cast<std::uint32_t>(rest)};
}

// The view points into the path's own string, so the path must outlive it and stay unchanged
// meanwhile.
Result<std::string_view, DbError> path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!json::is_valid_utf8(text)) return Err{mismatch(json::kPathNotUtf8)};
  return std::string_view(text);
}

Result<void, DbError> serialize_str_field(Query& content, std::string_view field, std::string_view text) {
  content.bind_text(field, text);
  return {};
}

Result<void, DbError> serialize_option_string_field(Query& content, std::string_view field,
                                                    const std::optional<std::string>& text) {
  bind_optional_text(content, field, text ? &*text : nullptr);
  return {};
}

Result<void, DbError> serialize_tags_field(Query& content, const std::vector<std::string>& tags) {
  // Repeats collapse to their first occurrences here, as the schema would
  // collapse them, so that a record is created complete.
  const auto seen_before = [&](auto at) { return std::find(tags.begin(), at, *at) != at; };
  bool repeats = false;
  // Stops at the first repeat, and tags without repeats are encoded with no copy made. For "a",
  // "b", "a" the third tag is found before its own place, and the list is rebuilt as "a", "b".
  for (auto at = tags.begin(); at != tags.end() && !repeats; ++at) repeats = seen_before(at);
  if (!repeats) return bind_json(content, "tags", tags);
  std::vector<std::string> first;
  for (const std::string& tag : tags)
    if (std::find(first.begin(), first.end(), tag) == first.end()) first.push_back(tag);
  return bind_json(content, "tags", first);
}

Result<void, DbError> serialize_metadata_field(Query& content, const Metadata& metadata) {
  // A null entry holds no value, as an absent optional field does: it is
  // left out, never stored as a JSON null.
  const bool has_null = std::any_of(metadata.begin(), metadata.end(), [](const auto& e) { return e.second.is_null(); });
  if (!has_null) return bind_json(content, "metadata", metadata);
  Metadata valued;
  for (const auto& [key, value] : metadata)
    if (!value.is_null()) valued.emplace(key, value);
  return bind_json(content, "metadata", valued);
}

// Builds "key:value " for each entry in the metadata's own order, so n = 3 followed by ok = true
// gives "n:3 ok:true ", with the last space kept. It is all or nothing: one value that cannot be
// rendered here makes the whole field NULL, whatever was gathered before it. Metadata without
// entries, or with null ones only, binds an empty text, not NULL.
void serialize_created_metadata_search(Query& content, const Metadata& metadata) {
  std::string text;
  for (const auto& [key, value] : metadata) {
    if (value.is_null()) continue;  // not stored
    std::string rendered;
    if (const std::string* t = value.if_text()) {
      rendered = *t;
    } else if (const bool* b = value.if_bool()) {
      rendered = *b ? "true" : "false";
    } else if (const MetadataNumber* n = value.if_number(); n && n->if_signed()) {
      rendered = std::to_string(*n->if_signed());
    } else if (n && n->if_unsigned() && *n->if_unsigned() <= std::numeric_limits<std::int64_t>::max()) {
      // Reached for integers held as unsigned, up to 9223372036854775807; a larger one falls
      // through to the NULL branch.
      rendered = std::to_string(*n->if_unsigned());
    } else {
      // Floats, quantities and arrays as SQLite renders them.
      content.bind_null("metadata_search");
      return;
    }
    // SQLite's texts end at a NUL where its own derivation reads them.
    if (key.find('\0') != std::string::npos || rendered.find('\0') != std::string::npos) {
      content.bind_null("metadata_search");
      return;
    }
    ((((text += key) += ':') += rendered) += ' ');
  }
  content.bind_text("metadata_search", text);
}

Result<void, DbError> serialize_path_field(Query& content, std::string_view field, const std::filesystem::path& path) {
  // ZARP_TRY returns from this function on an error, before bind_text is called.
  content.bind_text(field, ZARP_TRY(path_text(path)));
  return {};
}

Result<void, DbError> serialize_root_path_field(Query& content, const std::optional<std::filesystem::path>& path) {
  if (!path) {
    content.bind_null("analysis_root");
    return {};
  }
  return serialize_path_field(content, "analysis_root", *path);
}

Result<void, DbError> serialize_fs_resource_present_field(Query& content, bool present) {
  content.bind_int("fs_resource_present", present ? 1 : 0);
  return {};
}

Result<void, DbError> serialize_datetime_field(Query& content, const Timestamp& time) {
  content.bind_int("created", ZARP_TRY(datetime_nanoseconds(time)));
  return {};
}

Result<void, DbError> serialize_user_id(Query& content, const std::optional<UserId>& user) {
  // Both columns are bound on every call, so whichever form the user does not have is NULL.
  bind_optional_text(content, "creator_email", user ? user->if_email() : nullptr);
  bind_optional_resource_id(content, "creator_id", user ? user->if_id() : nullptr);
  return {};
}

Result<void, DbError> serialize_creator_field(Query& content, const Creator& creator) {
  // Both kinds of creator can fill `creator_id`, so the `creator` text is what tells an analysis
  // id from a user id.
  if (const ResourceId* analysis = creator.if_script()) {
    content.bind_text("creator", "Script");
    content.bind_null("creator_email");
    content.bind_blob("creator_id", analysis->bytes);
    return {};
  }
  content.bind_text("creator", "User");
  return serialize_user_id(content, *creator.if_user());
}

Result<void, DbError> serialize_record_id_field(Query& content, std::string_view field, const RecordId& id) {
  bind_key(content, field, id);
  return {};
}

Result<void, DbError> serialize_option_record_id_field(Query& content, std::string_view field,
                                                       const std::optional<RecordId>& id) {
  if (id)
    bind_key(content, field, *id);
  else
    content.bind_null(field);
  return {};
}

Result<void, DbError> serialize_resource_field(Query& content, const std::optional<RecordId>& id) {
  // The key is stored without its table; the column it lands in is the only record of which table
  // it belongs to, so a link to any other table has no place here.
  ZARP_ASSERT(!id || id->table == Table::container || id->table == Table::asset);
  const bool container = id && id->table == Table::container;
  const bool asset = id && id->table == Table::asset;
  // Both columns are bound each time and at most one gets the key; without a link both flags are
  // false and both columns are NULL.
  ZARP_TRY(serialize_option_record_id_field(content, "resource_container", container ? id : std::nullopt));
  return serialize_option_record_id_field(content, "resource_asset", asset ? id : std::nullopt);
}

Result<void, DbError> serialize_resource_id_field(Query& content, std::string_view field, const ResourceId& rid) {
  content.bind_blob(field, rid.bytes);
  return {};
}

std::optional<ResourceId> resource_id_from_bytes(std::span<const std::uint8_t> bytes) {
  // The length must be checked before the copy, since std::copy does not check that the
  // destination has room.
  if (bytes.size() != 16) return std::nullopt;
  ResourceId rid;
  std::copy(bytes.begin(), bytes.end(), rid.bytes.begin());
  return rid;
}

Result<UserId, json::Error> deserialize_buffered_user_id(const json::Value& value) {
  return json::from_buffered<UserId>(value);
}

Result<Creator, json::Error> deserialize_buffered_creator(const json::Value& value) {
  return json::from_buffered<Creator>(value);
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Identical texts need no splitting; otherwise "/a//b/" and "/a/b" are found the same by their
  // components.
  if (a.native() == b.native()) return true;
  return path_components(a.native()) == path_components(b.native());
}

std::string same_path_key(const std::filesystem::path& path) {
  // "/" cannot stand inside a component, so it keeps the components apart.
  std::string key;
  // Every component is followed by "/", the leading "/" too: "/a/b" gives "//a/b/" and "a/b" gives
  // "a/b/", so absolute and relative paths never share a key. Any change to path_components
  // changes this key and same_path together.
  for (std::string_view part : path_components(path.native())) (key += part) += '/';
  return key;
}

}  // namespace zarp::resource_db
