/*
 * Keeps JSON values under string keys in a single object file, loading the whole object for a get
 * or set and writing it back whole. Loading goes through read_store, whose errors end a set before
 * anything is written. Both writers take the file's lock before touching the file and hold it
 * until they return, while get takes none. replace_all skips the loading, so it leaves its one key
 * as the only entry.
 */
#include "desktop/app/src/shell/key_value_store_file.h"

#include <algorithm>

#include "core/src/project/io_serde.h"
#include "local/src/common/json_file.h"
#include "local/src/system/app_files.h"
#include "platform/src/fs.h"

namespace zarp::desktop::shell {

namespace {

constexpr std::string_view kNoFolder = "system settings directory not found";

// The store's entries: a missing file is none.
Result<json::Object, std::string> read_store(const std::filesystem::path& file) {
  auto loaded = load_json_file<json::Value>(file);
  if (!loaded.ok()) {
    const IoSerde& e = loaded.error();
    // Only "not found" counts as an empty store; other read errors and bad JSON are passed on.
    if (e.tag == IoSerde::Tag::Io && e.kind == ErrorKind::NotFound) return json::Object{};
    return Err{"cannot read " + file.string() + ": " + describe(e)};
  }
  json::Object* entries = loaded.value().if_object();
  if (!entries) return Err{file.string() + " does not hold a JSON object"};
  return std::move(*entries);
}

}  // namespace

std::optional<std::filesystem::path> desktop_settings_store_path() {
  auto folder = platform::config_folder(kDesktopConfigFolder);
  if (!folder) return std::nullopt;
  return *folder / kDesktopSettingsStore;
}

KeyValueStoreFile::KeyValueStoreFile(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

// The environment is read once here, so later changes to it do not move this store.
KeyValueStoreFile KeyValueStoreFile::desktop_settings() { return KeyValueStoreFile(desktop_settings_store_path()); }

Result<std::optional<json::Value>, std::string> KeyValueStoreFile::get(std::string_view key) {
  if (!file_) return Err{std::string(kNoFolder)};
  json::Object entries = ZARP_TRY(read_store(*file_));
  for (json::Member& m : entries)
    if (m.key == key) return std::optional<json::Value>(std::move(m.value));
  // An absent key is a success with an empty optional, distinct from a stored JSON null.
  return std::optional<json::Value>();
}

Result<void, std::string> KeyValueStoreFile::set(std::string_view key, json::Value value) {
  if (!file_) return Err{std::string(kNoFolder)};
  auto lock = local::AppFileLock::acquire(*file_, true);
  json::Object entries = ZARP_TRY(read_store(*file_));
  // The search needs entries in ascending key order: with "a" and "c" stored, "b" stops at "c" and
  // is inserted before it, which keeps the order.
  auto at = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const json::Member& m, std::string_view k) { return m.key < k; });
  if (at != entries.end() && at->key == key)
    at->value = std::move(value);
  else
    entries.insert(at, json::Member{std::string(key), std::move(value)});
  auto written = local::write_json_file(*file_, json::Value(std::move(entries)));
  if (!written.ok()) return Err{"cannot write " + file_->string() + ": " + local::describe(written.error())};
  return {};
}

Result<void, ErrorKind> KeyValueStoreFile::replace_all(std::string_view key, json::Value value) {
  if (!file_) return Err{ErrorKind::NotFound};
  auto lock = local::AppFileLock::acquire(*file_, true);
  json::Object entries;
  entries.push_back(json::Member{std::string(key), std::move(value)});
  auto written = local::write_json_file(*file_, json::Value(std::move(entries)));
  if (!written.ok()) return Err{written.error().kind};
  return {};
}

}  // namespace zarp::desktop::shell
