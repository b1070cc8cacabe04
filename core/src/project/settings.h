// Settings of a user, of a project and of the application.
//
// A user and a project each have three sections: desktop, runner and
// analysis. Each keeps them in two files: the desktop and analysis sections
// together in one (`StoredDesktop`), the runner section alone in the other
// (`runner::UserSettings` for a user, `runner::Settings` for a project). The
// front end reads all three sections at once (the reply records
// `settings::user::Settings` and `settings::project::Settings`, one
// {"Ok": section} or {"Err": IoSerde} per section) and changes one section at
// a time with the section records. The application has one setting, the
// update channel (`settings::app::Settings`).
//
// A user's values are mostly required, with defaults for a user who has no
// files (default-constructed records: 250 ms debounce, `False`, no paths, no
// task limit, continue_on_error false). Every project value is optional: a
// project states only what it sets, readers take a missing key and null
// alike as absent, and writers put null for absent values, never leaving a
// key out. The stored desktop records accept array forms shorter than their
// field list (missing trailing values take the default); every other record
// wants all its values in the array form.
//
// Reading follows the record engine's rules and returns the first error.
// Writing never fails for values that were read from JSON; a path that is not
// UTF-8 fails it with "path contains invalid UTF-8 characters". Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/project/identifiers.h"
#include "core/src/project/io_serde.h"

namespace zarp::runner {

// The project's "runner_settings.json": every value optional.
struct Settings {
  std::optional<std::filesystem::path> python_path;
  std::optional<std::filesystem::path> r_path;
  std::optional<bool> continue_on_error;
  std::optional<json::NonZeroUsize> max_tasks;
  bool operator==(const Settings&) const = default;
};

// A user's runner settings file: as `Settings`, but whether a run goes on
// after a failed analysis is always stated.
struct UserSettings {
  std::optional<std::filesystem::path> python_path;
  std::optional<std::filesystem::path> r_path;
  bool continue_on_error = false;
  std::optional<json::NonZeroUsize> max_tasks;
  bool operator==(const UserSettings&) const = default;
};

}  // namespace zarp::runner

namespace zarp::settings {

// A load outcome in which a file that does not exist (Io NotFound) counts as
// the default-constructed record; every other error is kept.
template <class T>
Result<T, IoSerde> missing_as_default(Result<T, IoSerde> loaded) {
  if (!loaded.ok() && loaded.error().is_io() && loaded.error().kind == ErrorKind::NotFound) return T{};
  return loaded;
}

}  // namespace zarp::settings

namespace zarp::settings::user {

struct Desktop {
  // A delay the front end applies to input; stored and returned unchanged.
  uint64_t input_debounce_ms = 250;
  bool operator==(const Desktop&) const = default;
};

struct Runner {
  std::optional<std::filesystem::path> python_path;
  std::optional<std::filesystem::path> r_path;
  bool continue_on_error = false;
  std::optional<json::NonZeroUsize> max_tasks;
  bool operator==(const Runner&) const = default;
};

struct Analysis {
  DisableAnalysisAfter disable_analysis_after = DisableAnalysisAfter::False;
  bool operator==(const Analysis&) const = default;
};

// The user's desktop settings file: the desktop and the analysis section.
struct StoredDesktop {
  uint64_t input_debounce_ms = 250;
  DisableAnalysisAfter disable_analysis_after = DisableAnalysisAfter::False;
  bool operator==(const StoredDesktop&) const = default;
};

// The reply to a request for the user's settings. Written only.
struct Settings {
  Result<Desktop, IoSerde> desktop;
  Result<Runner, IoSerde> runner;
  Result<Analysis, IoSerde> analysis;
};

// The reply from the load outcomes of the user's two files. A missing file
// counts as the defaults; any other failure of the desktop file is carried
// by both the desktop and the analysis section.
Settings reply(Result<StoredDesktop, IoSerde> desktop_file, Result<runner::UserSettings, IoSerde> runner_file);

runner::UserSettings to_stored(const Runner& section);
Runner to_section(const runner::UserSettings& stored);

// Replace one section of the desktop file; the other field is kept.
inline void apply(StoredDesktop& file, const Desktop& section) { file.input_debounce_ms = section.input_debounce_ms; }
inline void apply(StoredDesktop& file, const Analysis& section) {
  file.disable_analysis_after = section.disable_analysis_after;
}

}  // namespace zarp::settings::user

namespace zarp::settings::project {

struct Desktop {
  // The kind given to assets that are added from the file system; absent:
  // their kind is left as it is. Free text, the empty text included.
  std::optional<std::string> asset_drag_drop_kind;
  bool operator==(const Desktop&) const = default;
};

struct Runner {
  std::optional<std::filesystem::path> python_path;
  std::optional<std::filesystem::path> r_path;
  std::optional<bool> continue_on_error;
  std::optional<json::NonZeroUsize> max_tasks;
  bool operator==(const Runner&) const = default;
};

struct Analysis {
  std::optional<DisableAnalysisAfter> disable_analysis_after;
  bool operator==(const Analysis&) const = default;
};

// The project's "desktop_settings.json": the desktop and the analysis section.
struct StoredDesktop {
  std::optional<std::string> asset_drag_drop_kind;
  std::optional<DisableAnalysisAfter> disable_analysis_after;
  bool operator==(const StoredDesktop&) const = default;
};

// The reply to a request for a project's settings. Written only.
struct Settings {
  Result<Desktop, IoSerde> desktop;
  Result<Runner, IoSerde> runner;
  Result<Analysis, IoSerde> analysis;
};

// The reply from the load outcomes of the project's two files. A missing
// file counts as nothing set; any other failure of "desktop_settings.json" is
// carried by both the desktop and the analysis section.
Settings reply(Result<StoredDesktop, IoSerde> desktop_file, Result<runner::Settings, IoSerde> runner_file);

runner::Settings to_stored(const Runner& section);
Runner to_section(const runner::Settings& stored);

// Replace one section of the desktop file (an absent value clears it); the
// other field is kept.
inline void apply(StoredDesktop& file, const Desktop& section) {
  file.asset_drag_drop_kind = section.asset_drag_drop_kind;
}
inline void apply(StoredDesktop& file, const Analysis& section) {
  file.disable_analysis_after = section.disable_analysis_after;
}

}  // namespace zarp::settings::project

namespace zarp::settings::app {

struct Settings {
  // A store without the entry "update_channel" means Stable.
  UpdateChannel update_channel = UpdateChannel::Stable;
  bool operator==(const Settings&) const = default;
};

// The channel's name in the update check's address ("stable" or "debug");
// none for `None`, on which no check is made.
std::optional<std::string_view> channel_text(UpdateChannel channel);

}  // namespace zarp::settings::app

namespace zarp::json {

ZARP_JSON_CODEC(runner::Settings);

ZARP_JSON_CODEC(runner::UserSettings);

ZARP_JSON_CODEC(settings::user::Desktop);

ZARP_JSON_CODEC(settings::user::Runner);

ZARP_JSON_CODEC(settings::user::Analysis);

// A file without "disable_analysis_after" (or an array of one value) means
// False; null there is refused, not taken as the default.
ZARP_JSON_CODEC(settings::user::StoredDesktop);

ZARP_JSON_WRITE_CODEC(settings::user::Settings);

ZARP_JSON_CODEC(settings::project::Desktop);

ZARP_JSON_CODEC(settings::project::Runner);

ZARP_JSON_CODEC(settings::project::Analysis);

// "[]", "[kind]" and "[kind, after]" all read; missing values are absent.
ZARP_JSON_CODEC(settings::project::StoredDesktop);

ZARP_JSON_WRITE_CODEC(settings::project::Settings);

ZARP_JSON_CODEC(settings::app::Settings);

}  // namespace zarp::json
