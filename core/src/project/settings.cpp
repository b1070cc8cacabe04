/*
 * Builds the settings replies for a user and for a project from the load outcomes of their two
 * files, converts runner sections to and from their stored form, and lists the JSON fields of all
 * settings records. In a reply, a missing file is first replaced by defaults, then each section is
 * cut out of its file's record or takes over that file's error. The user and project halves run
 * the same steps on different types: a user's record falls back to concrete values, a project's to
 * absent ones.
 */
#include "core/src/project/settings.h"

namespace zarp::settings {
namespace {

// The sections of a reply share the desktop file's outcome: each takes its
// own part of the record, or a copy of the file's error.
template <class Section, class File, class Take>
Result<Section, IoSerde> section_of(const Result<File, IoSerde>& file, Take take) {
  // The error is copied, not moved, because the desktop outcome is read twice, once for the
  // desktop and once for the analysis section.
  if (!file.ok()) return Err{file.error()};
  return take(file.value());
}

}  // namespace

namespace user {

// The values are matched by position, so their order must follow the struct. Both paths have the
// same type, and swapping them would compile without complaint.
runner::UserSettings to_stored(const Runner& s) {
  return runner::UserSettings{s.python_path, s.r_path, s.continue_on_error, s.max_tasks};
}

Runner to_section(const runner::UserSettings& s) { return Runner{s.python_path, s.r_path, s.continue_on_error, s.max_tasks}; }

Settings reply(Result<StoredDesktop, IoSerde> desktop_file, Result<runner::UserSettings, IoSerde> runner_file) {
  // Must run before the sections are cut, so that both see the same outcome. For a user without a
  // desktop file the reply holds 250 ms and False; a file that exists but cannot be read or parsed
  // keeps its error.
  auto desktop_loaded = missing_as_default(std::move(desktop_file));
  auto runner_loaded = missing_as_default(std::move(runner_file));
  // The sections fail independently by file: with a broken desktop file and a good runner file,
  // desktop and analysis carry the error while runner is still Ok.
  return Settings{
      section_of<Desktop>(desktop_loaded, [](const StoredDesktop& f) { return Desktop{f.input_debounce_ms}; }),
      section_of<Runner>(runner_loaded, [](const runner::UserSettings& f) { return to_section(f); }),
      section_of<Analysis>(desktop_loaded, [](const StoredDesktop& f) { return Analysis{f.disable_analysis_after}; }),
  };
}

}  // namespace user

namespace project {

// continue_on_error stays optional on both sides, so a project that leaves it unset is not stored
// as one that chose false.
runner::Settings to_stored(const Runner& s) {
  return runner::Settings{s.python_path, s.r_path, s.continue_on_error, s.max_tasks};
}

Runner to_section(const runner::Settings& s) { return Runner{s.python_path, s.r_path, s.continue_on_error, s.max_tasks}; }

Settings reply(Result<StoredDesktop, IoSerde> desktop_file, Result<runner::Settings, IoSerde> runner_file) {
  // The default record of a project has no values set, so a missing file gives Ok sections with
  // absent values, not the user's defaults.
  auto desktop_loaded = missing_as_default(std::move(desktop_file));
  auto runner_loaded = missing_as_default(std::move(runner_file));
  // Initialisers follow the member order desktop, runner, analysis; the first and last are both
  // cut from the desktop file.
  return Settings{
      section_of<Desktop>(desktop_loaded, [](const StoredDesktop& f) { return Desktop{f.asset_drag_drop_kind}; }),
      section_of<Runner>(runner_loaded, [](const runner::Settings& f) { return to_section(f); }),
      section_of<Analysis>(desktop_loaded, [](const StoredDesktop& f) { return Analysis{f.disable_analysis_after}; }),
  };
}

}  // namespace project

namespace app {

// The returned views point at string literals, so they stay valid for the whole program.
std::optional<std::string_view> channel_text(UpdateChannel channel) {
  switch (channel) {
    case UpdateChannel::Stable: return "stable";
    case UpdateChannel::Debug: return "debug";
    case UpdateChannel::None: return std::nullopt;
  }
  // A value outside the enumerators is treated like None, so no channel name is given.
  return std::nullopt;
}

}  // namespace app
}  // namespace zarp::settings

namespace zarp::json {

template <>
struct RecordInfo<runner::Settings> {
  using R = runner::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{Field{"python_path", &R::python_path}, Field{"r_path", &R::r_path},
                 Field{"continue_on_error", &R::continue_on_error}, Field{"max_tasks", &R::max_tasks}};
};
ZARP_JSON_DEFINE_RECORD(runner::Settings)

template <>
struct RecordInfo<runner::UserSettings> {
  using R = runner::UserSettings;
  static constexpr std::string_view name = "Settings";
  // Same keys as the project's runner file, but continue_on_error is a plain bool here and has no
  // default for reading, so it must be present.
  static constexpr auto fields =
      std::tuple{Field{"python_path", &R::python_path}, Field{"r_path", &R::r_path},
                 Field{"continue_on_error", &R::continue_on_error}, Field{"max_tasks", &R::max_tasks}};
};
ZARP_JSON_DEFINE_RECORD(runner::UserSettings)

template <>
struct RecordInfo<settings::user::Desktop> {
  static constexpr std::string_view name = "Desktop";
  static constexpr auto fields = std::tuple{Field{"input_debounce_ms", &settings::user::Desktop::input_debounce_ms}};
};
ZARP_JSON_DEFINE_RECORD(settings::user::Desktop)

template <>
struct RecordInfo<settings::user::Runner> {
  using R = settings::user::Runner;
  static constexpr std::string_view name = "Runner";
  // The section lists the same keys in the same order as the stored record; a field added to one
  // has to be added to the other and to both conversions.
  static constexpr auto fields =
      std::tuple{Field{"python_path", &R::python_path}, Field{"r_path", &R::r_path},
                 Field{"continue_on_error", &R::continue_on_error}, Field{"max_tasks", &R::max_tasks}};
};
ZARP_JSON_DEFINE_RECORD(settings::user::Runner)

template <>
struct RecordInfo<settings::user::Analysis> {
  static constexpr std::string_view name = "Analysis";
  static constexpr auto fields =
      std::tuple{Field{"disable_analysis_after", &settings::user::Analysis::disable_analysis_after}};
};
ZARP_JSON_DEFINE_RECORD(settings::user::Analysis)

template <>
struct RecordInfo<settings::user::StoredDesktop> {
  using R = settings::user::StoredDesktop;
  static constexpr std::string_view name = "Desktop";
  // Only the second field may be left out: [300] reads as 300 ms and False, while an empty array
  // is refused for want of the debounce value.
  static constexpr auto fields = std::tuple{Field{"input_debounce_ms", &R::input_debounce_ms},
                                            Field{"disable_analysis_after", &R::disable_analysis_after}.with_default()};
};
ZARP_JSON_DEFINE_RECORD(settings::user::StoredDesktop)

template <>
struct RecordInfo<settings::user::Settings> {
  using R = settings::user::Settings;
  static constexpr std::string_view name = "Settings";
  // Each member is a Result, so a reply can mix outcomes, such as {"Ok":...} for runner beside
  // {"Err":...} for desktop.
  static constexpr auto fields =
      std::tuple{Field{"desktop", &R::desktop}, Field{"runner", &R::runner}, Field{"analysis", &R::analysis}};
};
ZARP_JSON_DEFINE_WRITE_RECORD(settings::user::Settings)

template <>
struct RecordInfo<settings::project::Desktop> {
  static constexpr std::string_view name = "Desktop";
  // Without with_default, the array form of this section needs its value, unlike the stored record
  // that also holds it.
  static constexpr auto fields =
      std::tuple{Field{"asset_drag_drop_kind", &settings::project::Desktop::asset_drag_drop_kind}};
};
ZARP_JSON_DEFINE_RECORD(settings::project::Desktop)

template <>
struct RecordInfo<settings::project::Runner> {
  using R = settings::project::Runner;
  static constexpr std::string_view name = "Runner";
  static constexpr auto fields =
      std::tuple{Field{"python_path", &R::python_path}, Field{"r_path", &R::r_path},
                 Field{"continue_on_error", &R::continue_on_error}, Field{"max_tasks", &R::max_tasks}};
};
ZARP_JSON_DEFINE_RECORD(settings::project::Runner)

template <>
struct RecordInfo<settings::project::Analysis> {
  static constexpr std::string_view name = "Analysis";
  static constexpr auto fields =
      std::tuple{Field{"disable_analysis_after", &settings::project::Analysis::disable_analysis_after}};
};
ZARP_JSON_DEFINE_RECORD(settings::project::Analysis)

template <>
struct RecordInfo<settings::project::StoredDesktop> {
  using R = settings::project::StoredDesktop;
  static constexpr std::string_view name = "Desktop";
  // Optional members already accept a missing key; with_default is what lets the array form be
  // shorter. ["x"] sets the kind to "x" and leaves the analysis value absent.
  static constexpr auto fields =
      std::tuple{Field{"asset_drag_drop_kind", &R::asset_drag_drop_kind}.with_default(),
                 Field{"disable_analysis_after", &R::disable_analysis_after}.with_default()};
};
ZARP_JSON_DEFINE_RECORD(settings::project::StoredDesktop)

template <>
struct RecordInfo<settings::project::Settings> {
  using R = settings::project::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields =
      std::tuple{Field{"desktop", &R::desktop}, Field{"runner", &R::runner}, Field{"analysis", &R::analysis}};
};
ZARP_JSON_DEFINE_WRITE_RECORD(settings::project::Settings)

template <>
struct RecordInfo<settings::app::Settings> {
  static constexpr std::string_view name = "Settings";
  // The array form needs its one value; the member's initialiser, Stable, is what a
  // default-constructed record holds.
  static constexpr auto fields = std::tuple{Field{"update_channel", &settings::app::Settings::update_channel}};
};
ZARP_JSON_DEFINE_RECORD(settings::app::Settings)

}  // namespace zarp::json
