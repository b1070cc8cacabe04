// The headless build of the shell: the same core as the window build, with
// window "main" only a label, emissions going to a recorder (or to whatever
// emitter the caller gives, such as the JSON-lines writer), dialogs that are
// scripted or cancel, and the facilities the caller gives.
//
// Threads: as the shell core (shell.h); the recorder and the scripted
// dialogs are thread-safe.
// Failures: as the shell core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/src/shell/shell.h"

namespace zarp::desktop::shell {

struct RecordedEmission {
  std::string label;
  std::string event;
  std::string json;
};

// Keeps every emission in order.
class EmissionRecorder final : public Emitter {
 public:
  Result<void, std::string> emit_to(std::string_view label, std::string_view event, std::string_view json) override;
  std::vector<RecordedEmission> emissions() const;

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEmission> emissions_;
};

// Every dialog is cancelled.
class CancelDialogs final : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(std::string_view, const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
  std::optional<std::filesystem::path> pick_file(std::string_view, const std::optional<std::filesystem::path>&) override {
    return std::nullopt;
  }
};

// Dialogs answered from a script, one answer per dialog in order; with the
// script spent, a dialog is cancelled. Records each dialog's title and
// folder.
class ScriptedDialogs final : public Dialogs {
 public:
  struct Shown {
    std::string kind;  // "folder" or "file"
    std::string title;
    std::optional<std::filesystem::path> dir;
  };
  void push_answer(std::optional<std::filesystem::path> answer);
  std::vector<Shown> shown() const;

  std::optional<std::filesystem::path> pick_folder(std::string_view title,
                                                   const std::optional<std::filesystem::path>& dir) override;
  std::optional<std::filesystem::path> pick_file(std::string_view title,
                                                 const std::optional<std::filesystem::path>& dir) override;

 private:
  std::optional<std::filesystem::path> answer(std::string kind, std::string_view title,
                                              const std::optional<std::filesystem::path>& dir);
  mutable std::mutex mutex_;
  std::deque<std::optional<std::filesystem::path>> script_;
  std::vector<Shown> shown_;
};

struct HeadlessOptions {
  Facilities facilities;             // missing dialogs: every dialog is cancelled
  std::shared_ptr<Emitter> emitter;  // missing: an EmissionRecorder
  daemon_client::ClientOptions daemon;
  RuntimeOptions runtime;
};

class HeadlessShell {
 public:
  // Builds the application with the window "main" and places the entry's
  // managed values (the daemon client and the pending analysis action).
  explicit HeadlessShell(HeadlessOptions options);

  Shell& shell() { return shell_; }
  Application& app() { return shell_.app(); }
  // The recorder, when no emitter was given; nullptr otherwise.
  EmissionRecorder* recorder() { return recorder_.get(); }

 private:
  std::shared_ptr<EmissionRecorder> recorder_;
  Shell shell_;
};

}  // namespace zarp::desktop::shell
