// The facilities of the desktop shell that commands and the set-up reach
// through the running application: the key-value store file, native dialogs,
// side processes, the updater, opening a file with its program, and the
// recycle bin. Each is an interface so that the window build, the headless
// build and the tests can put their own behind it.
//
// Threads: every facility may be called from any thread of the shell (the
// main loop, the task workers, the blocking pool, the listener); each
// implementation guards its own state. Nothing here keeps a lock while it
// calls back into the shell.
//
// Failures are values: each call says what it returns when it fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/json/value.h"
#include "desktop/lib/src/command_errors.h"
#include "platform/src/confined_folder.h"
#include "platform/src/error_kind.h"
#include "platform/src/result.h"

namespace zarp::desktop::shell {

// A store of JSON entries by key, kept in one file as one JSON object. The
// file that does not exist is an empty store.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // The entry under `key`, or nullopt when the store holds none. Fails with
  // a description when the file exists but cannot be read or is not a JSON
  // object.
  virtual Result<std::optional<json::Value>, std::string> get(std::string_view key) = 0;
  // Sets the entry and writes the whole store atomically (read, change,
  // write, under one lock per file). Fails with a description; the file is
  // then as it was.
  virtual Result<void, std::string> set(std::string_view key, json::Value value) = 0;
  // Makes `key` the store's one entry, whatever the file held before (a
  // damaged store included), written whole and atomically under the same
  // lock. Fails with the write's error kind; the file is then as it was.
  // The default, for stores without a file, is `set` (a failure: Other).
  virtual Result<void, ErrorKind> replace_all(std::string_view key, json::Value value) {
    if (!set(key, std::move(value)).ok()) return Err{ErrorKind::Other};
    return {};
  }
};

// Native dialogs. Each waits until the user has answered; nullopt is a
// cancelled dialog. They have no failure: a dialog that cannot be shown is
// a cancelled one.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title,
                                                           const std::optional<std::filesystem::path>& dir) = 0;
  virtual std::optional<std::filesystem::path> pick_file(std::string_view title,
                                                         const std::optional<std::filesystem::path>& dir) = 0;
  // Shows `text` under `title` until the user closes it. A build without a
  // screen leaves this default: the message is not shown.
  virtual void message(std::string_view title, std::string_view text) {
    (void)title;
    (void)text;
  }
  // Asks the user to confirm `text`; true only for an explicit yes. A build
  // without a screen leaves this default: cancelled.
  virtual bool confirm(std::string_view title, std::string_view text) {
    (void)title;
    (void)text;
    return false;
  }
};

// Programs that ship beside the desktop program, started detached.
class SideProcess {
 public:
  virtual ~SideProcess() = default;
  // Starts the program `name` found in the folder of the running program
  // (never on PATH), with no arguments, in a session of its own so that it
  // outlives the desktop. Returns its process id. Fails with
  // "failed to create `<name>` binary command" when there is no such
  // program, and with "failed to spawn sidecar" when it cannot be started.
  virtual Result<pid_t, std::string> spawn_beside_self(std::string_view name) = 0;
  // Reaps the started process if it has ended (no zombie is left), without
  // waiting. True when it had ended.
  virtual bool reap_if_ended(pid_t pid) = 0;
};

// What the update check sets on the updater.
struct UpdaterSettings {
  std::string endpoint;  // the whole check URL, placeholders written literally
  std::chrono::milliseconds timeout{10000};
  std::string public_key;  // base64 text of the key downloads are verified with
};

// An update that the endpoint offers.
struct AvailableUpdate {
  std::string version;
  std::string url;        // where the update is downloaded from
  std::string signature;  // the download's signature, as the endpoint gives it
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the endpoint; nullopt when it offers nothing newer. Fails with a
  // description on every network, reply or settings failure.
  virtual Result<std::optional<AvailableUpdate>, std::string> check(const UpdaterSettings& settings) = 0;
  // Downloads the update and verifies its signature against the settings'
  // key. Nothing downloaded is ever run or installed. Returns the number of
  // bytes received; fails with a description.
  virtual Result<uint64_t, std::string> download_and_verify(const UpdaterSettings& settings,
                                                            const AvailableUpdate& update) = 0;
};

// Opening a file or folder with the program the desktop associates with it.
class Opener {
 public:
  virtual ~Opener() = default;
  // Waits until the opening facility has reported. Fails with the kind of
  // the failure to start it, or Other when it reports a failure.
  virtual Result<void, ErrorKind> open(const std::filesystem::path& path) = 0;
};

// The recycle bin.
class Trash {
 public:
  virtual ~Trash() = default;
  // Moves `path` to the trash. Fails with the trash error of the commands.
  virtual Result<void, command::error::Trash> trash(const std::filesystem::path& path) = 0;
  // Moves the entry `name` of the folder held open as `parent` to the trash
  // (a link there goes as the link), reaching it through that folder's
  // descriptor rather than a path, so that the entry is the one a confined
  // look-up found even when a folder on its path is swapped meanwhile.
  // Fails as `trash`.
  virtual Result<void, command::error::Trash> trash_entry(const platform::OpenFolder& parent,
                                                          const std::string& name) = 0;
};

}  // namespace zarp::desktop::shell
