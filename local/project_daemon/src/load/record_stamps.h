// Stamps of a container folder's record files (state/record_stamps.h): taken
// just before the records are read, and compared later to tell, without
// reading them again, that the files still hold what was read.
//
// A stamp shows a file unchanged only when nothing can have changed it
// without changing its stat: every write gives the file a time of change
// (ctime) from the system clock that no program can set back, a file put in
// its place is another inode, and stamps are trusted only when each file had
// last changed well before they were taken, so that a change in the same
// tick of the file system's clock as the read cannot hide. Stateless; reads
// only; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "local/project_daemon/src/state/record_stamps.h"

namespace zarp {

// The stamps of the record files in `folder`'s ".zarp" folder now; none when
// one of them (or the ".zarp" folder) cannot be asked for another reason
// than that it is missing.
std::optional<RecordStamps> stamp_record_files(const std::filesystem::path& folder);

// Whether the record files of `folder` are the ones `held` stamped, unchanged
// since: `held` is settled and stamps taken now equal it. `now` receives the
// stamps taken now (none when they could not be taken).
bool record_files_unchanged(const std::filesystem::path& folder, const RecordStamps& held,
                            std::optional<RecordStamps>& now);

}  // namespace zarp
