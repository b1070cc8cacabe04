#include "desktop/app/src/shell/headless.h"

namespace zarp::desktop::shell {

Result<void, std::string> EmissionRecorder::emit_to(std::string_view label, std::string_view event,
                                                    std::string_view json) {
  std::lock_guard lock(mutex_);
  emissions_.push_back(RecordedEmission{std::string(label), std::string(event), std::string(json)});
  return {};
}

std::vector<RecordedEmission> EmissionRecorder::emissions() const {
  std::lock_guard lock(mutex_);
  return emissions_;
}

void ScriptedDialogs::push_answer(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<ScriptedDialogs::Shown> ScriptedDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

std::optional<std::filesystem::path> ScriptedDialogs::pick_folder(std::string_view title,
                                                                  const std::optional<std::filesystem::path>& dir) {
  return answer("folder", title, dir);
}

std::optional<std::filesystem::path> ScriptedDialogs::pick_file(std::string_view title,
                                                                const std::optional<std::filesystem::path>& dir) {
  return answer("file", title, dir);
}

// Both pickers take from one queue, in the order of the calls. After one path is pushed, the first
// pick returns it and a second returns nullopt; `shown_` records both.
std::optional<std::filesystem::path> ScriptedDialogs::answer(std::string kind, std::string_view title,
                                                             const std::optional<std::filesystem::path>& dir) {
  std::lock_guard lock(mutex_);
  shown_.push_back(Shown{std::move(kind), std::string(title), dir});
  if (script_.empty()) return std::nullopt;
  auto next = std::move(script_.front());
  script_.pop_front();
  return next;
}

namespace {
ApplicationConfig headless_config(HeadlessOptions& options, const std::shared_ptr<EmissionRecorder>& recorder) {
  ApplicationConfig config;
  config.facilities = std::move(options.facilities);
  if (!config.facilities.dialogs) config.facilities.dialogs = std::make_shared<CancelDialogs>();
  config.emitter = options.emitter ? std::move(options.emitter) : std::shared_ptr<Emitter>(recorder);
  config.runtime = options.runtime;
  return config;
}
}  // namespace

// `recorder_` must be initialised before `shell_`, because headless_config uses it as the emitter
// and moves `options.emitter` away, which would spoil the test here. It stays null when the caller
// gave an emitter.
HeadlessShell::HeadlessShell(HeadlessOptions options)
    : recorder_(options.emitter ? nullptr : std::make_shared<EmissionRecorder>()),
      shell_(headless_config(options, recorder_)) {
  place_entry_values(shell_.app(), options.daemon);
}

}  // namespace zarp::desktop::shell
