// Fakes of the shell's facilities for the set-up tests: a key-value store in
// memory, an updater and a side-process facility that answer as scripted,
// and one ordered journal of what the set-up asked of them.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/src/shell/services.h"

namespace zarp::desktop::testing {

// What the set-up did, in order, as short words ("probe", "spawn", ...).
struct Journal {
  std::vector<std::string> entries;
  void add(std::string entry) { entries.push_back(std::move(entry)); }
  size_t count(std::string_view entry) const {
    size_t n = 0;
    for (const auto& e : entries) n += e == entry;
    return n;
  }
  // The entries without the repeated ones of the probe loop.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& e : entries)
      if (e != "probe" && e != "sleep" && e != "reap") out.push_back(e);
    return out;
  }
};

class MemoryStore final : public shell::KeyValueStore {
 public:
  Result<std::optional<json::Value>, std::string> get(std::string_view key) override {
    std::lock_guard lock(mutex_);
    if (unreadable) return Err{std::string("the store is unreadable")};
    auto found = entries.find(std::string(key));
    if (found == entries.end()) return std::optional<json::Value>();
    return std::optional<json::Value>(found->second);
  }
  Result<void, std::string> set(std::string_view key, json::Value value) override {
    std::lock_guard lock(mutex_);
    entries[std::string(key)] = std::move(value);
    return {};
  }
  Result<void, ErrorKind> replace_all(std::string_view key, json::Value value) override {
    std::lock_guard lock(mutex_);
    entries.clear();
    entries[std::string(key)] = std::move(value);
    unreadable = false;
    return {};
  }
  std::map<std::string, json::Value> entries;
  bool unreadable = false;

 private:
  std::mutex mutex_;
};

class ScriptedUpdater final : public shell::Updater {
 public:
  explicit ScriptedUpdater(Journal* journal = nullptr) : journal_(journal) {}
  Result<std::optional<shell::AvailableUpdate>, std::string> check(const shell::UpdaterSettings& settings) override {
    if (journal_) journal_->add("check");
    checked.push_back(settings);
    if (throws) throw BrokenInvariant("assertion failed: the updater is broken");
    return offered;
  }
  Result<uint64_t, std::string> download_and_verify(const shell::UpdaterSettings&,
                                                    const shell::AvailableUpdate& update) override {
    downloaded.push_back(update.url);
    return download;
  }
  Result<std::optional<shell::AvailableUpdate>, std::string> offered = std::optional<shell::AvailableUpdate>();
  Result<uint64_t, std::string> download = uint64_t{0};
  bool throws = false;
  std::vector<shell::UpdaterSettings> checked;
  std::vector<std::string> downloaded;

 private:
  Journal* journal_;
};

class ScriptedSideProcess final : public shell::SideProcess {
 public:
  explicit ScriptedSideProcess(Journal& journal) : journal_(journal) {}
  Result<pid_t, std::string> spawn_beside_self(std::string_view name) override {
    journal_.add("spawn " + std::string(name));
    return spawned;
  }
  bool reap_if_ended(pid_t pid) override {
    journal_.add("reap");
    reaped_pids.push_back(pid);
    return ++reaps == ends_at_reap;
  }
  Result<pid_t, std::string> spawned = pid_t{4242};
  int ends_at_reap = 0;  // the reap call that finds the process ended; 0: none
  int reaps = 0;
  std::vector<pid_t> reaped_pids;

 private:
  Journal& journal_;
};

}  // namespace zarp::desktop::testing
