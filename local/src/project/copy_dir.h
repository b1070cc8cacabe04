// copy_dir: copies a folder with everything below it and reports every
// entry whose copy failed instead of stopping at the first.
//
// The folders are created one by one on the calling thread while the source
// is walked (a folder before its contents; no sorting; symbolic links are
// never followed; listings are read whole, so one folder is open at a time).
// The regular files are then copied in parallel by a few worker threads.
// Everything is created exclusively beneath the destination's descriptor
// and never through a link (platform/src/confined_folder.h): a folder by
// mkdirat, then opened without following; a file copied whole into an
// unnamed file that then takes its name without replacing. An entry that is
// there already (or appears meanwhile, a link planted included) gives the
// failure AlreadyExists and is left as it is; a folder that cannot be
// created, or is no longer the folder created when it is entered, gives its
// failure and is not descended into. A source folder that is one the copy
// created (the destination lies inside the source) is not entered either
// (InvalidInput). A symbolic link is copied as a link with the same target
// text, never through; any other kind of entry (socket, device, fifo) is
// reported as Unsupported. A folder that cannot be listed is skipped without
// a report, with everything below it; so is a source that does not exist
// (nothing is created).
//
// Nothing is removed when failures occur. The only shared state of the
// workers is the failure list, behind one lock. copy_dir returns after the
// last copy has finished; it is safe to call from several threads at once
// for different trees.
#pragma once

#include <filesystem>
#include <vector>

#include "core/src/project/io_serde.h"
#include "platform/src/confined_folder.h"
#include "platform/src/result.h"

namespace zarp::local {

// An entry that failed: its source path and the kind of the error.
struct PathError {
  std::filesystem::path path;
  IoErrorKind error;
  bool operator==(const PathError&) const = default;
};

// Copies `source` to `destination` (whose parent must exist). Fails with
// the non-empty list of failures: folder failures first in walk order, then
// file failures in no fixed order. An existing destination folder gives the
// failure (source, AlreadyExists) and still receives the copies (a link in
// its place is not followed: nothing is copied).
Result<void, std::vector<PathError>> copy_dir(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

// How copy_dir may differ for callers that bring foreign trees into a
// project.
struct CopyDirOptions {
  // A symbolic link inside the tree is reported as (link, Unsupported) and
  // not copied, instead of being copied as a link.
  bool refuse_links = false;
};
// Copies the content of `source` into the folder `destination`, which the
// caller has created (to claim its name) and holds open. Fails as copy_dir.
Result<void, std::vector<PathError>> copy_dir_into(const std::filesystem::path& source,
                                                   const platform::OpenFolder& destination,
                                                   const CopyDirOptions& options);

}  // namespace zarp::local
