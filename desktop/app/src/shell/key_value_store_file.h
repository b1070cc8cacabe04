// The shell's key-value store kept in one JSON object file, pretty-printed
// like the application's other files: the desktop's settings store
// "desktop_settings.json" in the desktop's configuration folder.
//
// A missing file is an empty store; the folder is created on the first
// write. Every call reads the file afresh. `set` is a read-modify-write
// under the file's lock (one mutex per path within the program, and an
// advisory lock on the folder across programs), written atomically, so
// concurrent writers lose no entry and a failed write leaves the file as it
// was. Thread-safe.
//
// Failures are descriptions: a file that cannot be read or is not a JSON
// object fails `get` and `set` alike (`set` never overwrites a file it could
// not read, so a damaged store is kept for the user to see).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/src/shell/services.h"

namespace zarp::desktop::shell {

inline constexpr std::string_view kDesktopConfigFolder = "zarp-desktop";
inline constexpr std::string_view kDesktopSettingsStore = "desktop_settings.json";

// ${XDG_CONFIG_HOME:-$HOME/.config}/zarp-desktop/desktop_settings.json, read
// from the environment now; nullopt when it gives no absolute folder.
std::optional<std::filesystem::path> desktop_settings_store_path();

class KeyValueStoreFile final : public KeyValueStore {
 public:
  // The store in `file`; with nullopt every call fails with
  // "system settings directory not found".
  explicit KeyValueStoreFile(std::optional<std::filesystem::path> file);
  // The store at desktop_settings_store_path().
  static KeyValueStoreFile desktop_settings();

  Result<std::optional<json::Value>, std::string> get(std::string_view key) override;
  Result<void, std::string> set(std::string_view key, json::Value value) override;
  // Without a configuration folder: NotFound.
  Result<void, ErrorKind> replace_all(std::string_view key, json::Value value) override;

  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  std::optional<std::filesystem::path> file_;
};

}  // namespace zarp::desktop::shell
