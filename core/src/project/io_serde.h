// IoSerde: the error of reading or writing a JSON file, and the one routine
// that loads a file into a record.
//
// `Io` carries the kind of the input/output error (a missing file is
// NotFound); `Serde` carries the reader's complete message, position
// included ("missing field `name` at line 7 column 1"). This is the form in
// which a broken project file travels to the user, so the texts are kept
// exactly. Plain values; load_json_file is safe to call from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/src/json/record.h"
#include "platform/src/error_kind.h"
#include "platform/src/file.h"

namespace zarp {

struct IoSerde {
  enum class Tag : uint8_t { Io, Serde };
  Tag tag = Tag::Io;
  ErrorKind kind = ErrorKind::Other;  // Io only
  std::string message;                // Serde only

  static IoSerde io(ErrorKind k) { return IoSerde{Tag::Io, k, {}}; }
  static IoSerde serde(std::string m) { return IoSerde{Tag::Serde, ErrorKind::Other, std::move(m)}; }
  bool is_io() const { return tag == Tag::Io; }
  bool operator==(const IoSerde&) const = default;
};

// The kind alone, for errors that can only be input/output failures (saving,
// removing or moving a file). Written as the bare kind name.
struct IoErrorKind {
  ErrorKind kind = ErrorKind::Other;
  bool operator==(const IoErrorKind&) const = default;
};

// "Io(NotFound)" or "Serde(\"...\")".
std::string describe(const IoSerde& e);

// The IoSerde for a failed read: an I/O failure of the source becomes Io with
// the kind of its errno, anything else Serde with the full message text.
IoSerde io_serde_from(const json::Error& e);

// Opens `path` and reads it whole as T through an 8192-byte buffer.
// Fails with Io when the file cannot be opened (the errno's kind; a folder is
// IsADirectory) or cannot be read, and with Serde for anything else.
template <class T>
Result<T, IoSerde> read_json_file(platform::ReadableFile& file);

template <class T>
Result<T, IoSerde> load_json_file(const std::filesystem::path& path) {
  auto file = platform::ReadableFile::open(path.string());
  if (!file.ok()) return Err{IoSerde::io(error_kind_from_errno(file.error().code))};
  return read_json_file<T>(*file);
}

// Reads `source` whole as T, as load_json_file reads an opened file.
template <class T>
Result<T, IoSerde> read_json_source(json::ByteSource& source) {
  json::TextReader reader(source);
  auto record = json::decode<T>(reader);
  if (!record.ok()) return Err{io_serde_from(record.error())};
  return std::move(record).value();
}

// Reads the open `file` whole as T from where it stands, as load_json_file
// does after opening.
template <class T>
Result<T, IoSerde> read_json_file(platform::ReadableFile& file) {
  json::FileSource source(file);
  return read_json_source<T>(source);
}

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(ErrorKind);

ZARP_JSON_CODEC(IoErrorKind);

ZARP_JSON_CODEC(IoSerde);

}  // namespace zarp::json
