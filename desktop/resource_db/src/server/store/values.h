// The value forms of the search database: how a model value becomes the
// bound parameters of a record's content, and back.
//
// A record's content is the set of named parameters of its INSERT or UPDATE
// statement; each field writer below binds one field ("$<field>", or the
// field's columns, see schema.h) and either succeeds or fails with the error
// that stops the whole content: the statement is then not run and nothing is
// stored. Forms:
// * a text as TEXT; an absent optional value as NULL (never a JSON null);
// * a path as its bytes, which must be UTF-8 (else "path contains invalid
//   UTF-8 characters"), unchanged;
// * a date-time as INTEGER nanoseconds since 1970-01-01T00:00:00Z in UTC,
//   leap seconds not counted (a time within a leap second is stored as the
//   same time into the next second); SQLite has no date type. An instant
//   outside the years 1677 to 2262 has no such form and fails with
//   kDatetimeOutOfRange;
// * a ResourceId as a BLOB of its 16 bytes, in the order of its text;
// * tags as a JSON array of texts in their order, repeats collapsed to their
//   first occurrences (as the schema collapses them);
// * metadata as a JSON object of the metadata values' JSON forms (a quantity
//   as {"magnitude", "unit"} with a float magnitude); an entry whose value is
//   null holds no value and is left out, like an absent optional field. An integer above the
//   largest signed 64-bit integer keeps its exact digits in the text; SQLite's
//   JSON functions, and so `metadata_search`, read it as the nearest float;
// * a boolean as INTEGER 0 or 1; a record link as its key.
//
// Pure functions on the search database's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/value.h"
#include "core/src/project/identifiers.h"
#include "core/src/project/metadata.h"
#include "desktop/resource_db/src/server/store/record_store.h"

namespace zarp::resource_db {

inline constexpr std::string_view kDatetimeOutOfRange =
    "date-time outside the years that the search database can hold (1677 to 2262)";

// The stored form of a date-time, or the error kDatetimeOutOfRange
// (SQLITE_RANGE).
Result<std::int64_t, DbError> datetime_nanoseconds(const Timestamp& time);
// The date-time that a stored value stands for.
Timestamp datetime_from_nanoseconds(std::int64_t nanoseconds);

// A path's text; fails with "path contains invalid UTF-8 characters"
// (SQLITE_MISMATCH) when it is not UTF-8.
Result<std::string_view, DbError> path_text(const std::filesystem::path& path);

// ------------------------------------------------------------ field writers

Result<void, DbError> serialize_str_field(Query& content, std::string_view field, std::string_view text);
Result<void, DbError> serialize_option_string_field(Query& content, std::string_view field,
                                                    const std::optional<std::string>& text);
// `tags`.
Result<void, DbError> serialize_tags_field(Query& content, const std::vector<std::string>& tags);
// `metadata`; fails only for a quantity whose magnitude is not finite.
Result<void, DbError> serialize_metadata_field(Query& content, const Metadata& metadata);
// `metadata_search` of a create: the text that the schema derives from
// `metadata` (schema.h), when its values are texts, booleans and integers
// within SQLite's; else NULL, for the statement to derive it as SQLite
// renders the other values.
void serialize_created_metadata_search(Query& content, const Metadata& metadata);
Result<void, DbError> serialize_path_field(Query& content, std::string_view field, const std::filesystem::path& path);
// `analysis_root`.
Result<void, DbError> serialize_root_path_field(Query& content, const std::optional<std::filesystem::path>& path);
// `fs_resource_present`.
Result<void, DbError> serialize_fs_resource_present_field(Query& content, bool present);
// `created`.
Result<void, DbError> serialize_datetime_field(Query& content, const Timestamp& time);
// The settings' `creator`: `creator_email` and `creator_id`, both NULL when
// absent.
Result<void, DbError> serialize_user_id(Query& content, const std::optional<UserId>& user);
// An asset's `creator`: 'User' with the user's columns, or 'Script' with the
// analysis id in `creator_id`.
Result<void, DbError> serialize_creator_field(Query& content, const Creator& creator);
// A link to a record, by its key.
Result<void, DbError> serialize_record_id_field(Query& content, std::string_view field, const RecordId& id);
Result<void, DbError> serialize_option_record_id_field(Query& content, std::string_view field,
                                                       const std::optional<RecordId>& id);
// A flag's `resource`: `resource_container` or `resource_asset` by the
// link's table, the other NULL. REQUIRES: a link to a container or an asset.
Result<void, DbError> serialize_resource_field(Query& content, const std::optional<RecordId>& id);
// A ResourceId as its 16 bytes.
Result<void, DbError> serialize_resource_id_field(Query& content, std::string_view field, const ResourceId& rid);

// ------------------------------------------------------------ readers

// A ResourceId from its 16 stored bytes, or none when the value has another
// length.
std::optional<ResourceId> resource_id_from_bytes(std::span<const std::uint8_t> bytes);

// The user id and the creator of asset properties read from a buffered copy
// (an analysis record's), by the model's one codec.
Result<UserId, json::Error> deserialize_buffered_user_id(const json::Value& value);
Result<Creator, json::Error> deserialize_buffered_creator(const json::Value& value);

// Whether two paths name the same path: equal when their components are,
// each compared byte for byte ("/" separates; repeated separators, a
// trailing separator and "." components other than a leading one do not
// count).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// A text that two paths share exactly when same_path finds them the same:
// a key for finding paths by hashing.
std::string same_path_key(const std::filesystem::path& path);

}  // namespace zarp::resource_db
