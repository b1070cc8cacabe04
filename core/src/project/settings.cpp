#include "core/src/project/settings.h"

namespace zarp::settings {
namespace {

// The sections of a reply share the desktop file's outcome: each takes its
// own part of the record, or a copy of the file's error.
template <class Section, class File, class Take>
Result<Section, IoSerde> section_of(const Result<File, IoSerde>& file, Take take) {
  if (!file.ok()) return Err{file.error()};
  return take(file.value());
}

}  // namespace

namespace user {

runner::UserSettings to_stored(const Runner& s) {
  return runner::UserSettings{s.python_path, s.r_path, s.continue_on_error, s.max_tasks};
}

Runner to_section(const runner::UserSettings& s) { return Runner{s.python_path, s.r_path, s.continue_on_error, s.max_tasks}; }

Settings reply(Result<StoredDesktop, IoSerde> desktop_file, Result<runner::UserSettings, IoSerde> runner_file) {
  auto desktop_loaded = missing_as_default(std::move(desktop_file));
  auto runner_loaded = missing_as_default(std::move(runner_file));
  return Settings{
      section_of<Desktop>(desktop_loaded, [](const StoredDesktop& f) { return Desktop{f.input_debounce_ms}; }),
      section_of<Runner>(runner_loaded, [](const runner::UserSettings& f) { return to_section(f); }),
      section_of<Analysis>(desktop_loaded, [](const StoredDesktop& f) { return Analysis{f.disable_analysis_after}; }),
  };
}

}  // namespace user

namespace project {

runner::Settings to_stored(const Runner& s) {
  return runner::Settings{s.python_path, s.r_path, s.continue_on_error, s.max_tasks};
}

Runner to_section(const runner::Settings& s) { return Runner{s.python_path, s.r_path, s.continue_on_error, s.max_tasks}; }

Settings reply(Result<StoredDesktop, IoSerde> desktop_file, Result<runner::Settings, IoSerde> runner_file) {
  auto desktop_loaded = missing_as_default(std::move(desktop_file));
  auto runner_loaded = missing_as_default(std::move(runner_file));
  return Settings{
      section_of<Desktop>(desktop_loaded, [](const StoredDesktop& f) { return Desktop{f.asset_drag_drop_kind}; }),
      section_of<Runner>(runner_loaded, [](const runner::Settings& f) { return to_section(f); }),
      section_of<Analysis>(desktop_loaded, [](const StoredDesktop& f) { return Analysis{f.disable_analysis_after}; }),
  };
}

}  // namespace project

namespace app {

std::optional<std::string_view> channel_text(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::Stable: return "stable";
    case UpdateChannel::Debug: return "debug";
    case UpdateChannel::None: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace app
}  // namespace zarp::settings
