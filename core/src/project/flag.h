// Flags: the notes an analysis leaves on a container or on one of its assets.
//
// A `Flag` has an identifier, a `Severity`, a message and, when known, the
// `Source` that raised it (the analysis, and the script line when known).
// A container keeps its flags in the file "flags.json" of its `.zarp` folder
// as a `FlagMap` (a JSON object from resource path to the list of that
// resource's flags); the daemon and the messages carry them as
// `ContainerFlags`, a list of [path, flags] pairs in file order, and inside a
// container state as a data resource (`FlagsResource`: {"Ok": pairs} or
// {"Err": IoSerde}).
//
// Reading takes the object form or the array form; the array form may leave
// off the trailing `source` of a flag and the trailing `line` of a source.
// Writing leaves out "source" and "line" when they are absent (never null).
// Writing a flag cannot fail; writing a `FlagMap` or `ContainerFlags` fails
// only for a path that is not UTF-8 ("path contains invalid UTF-8
// characters"), and then yields no text at all. Plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/project/identifiers.h"
#include "core/src/project/io_serde.h"

namespace zarp {

// Where a flag came from: the analysis that raised it, and the line of its
// script when the analysis reported one.
struct Source {
  ResourceId script;
  std::optional<uint64_t> line;
  bool operator==(const Source&) const = default;
};

struct Flag {
  ResourceId id;
  Severity severity = Severity::Info;
  std::string message;
  std::optional<Source> source;

  // A new flag with a fresh identifier.
  static Flag create(Severity severity, std::string message, std::optional<Source> source = std::nullopt);
  bool operator==(const Flag&) const = default;
};

// Resource paths as the flags file compares its keys: component by
// component, so that "a//b" and "a/b", or "x.csv/" and "x.csv", are one key.
struct ResourcePathLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// The content of "flags.json": each resource path with its flags, in order.
// Of two keys that name one path, the later list stays under the first key.
using FlagMap = std::map<std::filesystem::path, std::vector<Flag>, ResourcePathLess>;

// A container's flags as the daemon holds and sends them: (path, flags) pairs
// in the order read; a path may occur in more than one pair.
using ContainerFlags = std::vector<std::pair<std::filesystem::path, std::vector<Flag>>>;

// The flags of a container state: the pairs, or the error of loading the file.
using FlagsResource = Result<ContainerFlags, IoSerde>;

// The pairs of a flags file, in the map's order. Does not fail.
ContainerFlags to_container_flags(const FlagMap& file);

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(Source);

ZARP_JSON_CODEC(Flag);

}  // namespace zarp::json
