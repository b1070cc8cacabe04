/*
 * Turns the failure of a JSON read into an error value, renders that value as text, and carries
 * error values through JSON themselves. A reader's error is sorted once, into a failed source or
 * anything else, and from then on the tag decides whether kind or message counts.
 */
#include "core/src/project/io_serde.h"

namespace zarp {

std::string describe(const IoSerde& e) {
  if (e.is_io()) return "Io(" + std::string(name(e.kind)) + ")";
  return "Serde(" + json::debug_quoted(e.message) + ")";
}

IoSerde io_serde_from(const json::Error& e) {
  if (e.is_io()) return IoSerde::io(error_kind_from_errno(e.io_errno));
  return IoSerde::serde(e.text());
}

}  // namespace zarp

namespace zarp::json {
namespace {

struct ErrorKindCodec {
  template <class In>
  static Result<ErrorKind, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, kErrorKindNames));
    ZARP_TRY(finish_unit_variant(in, head));
    // The index becomes the enumerator directly, so kErrorKindNames must list the names in the
    // order of ErrorKind's values.
    return static_cast<ErrorKind>(index);
  }
  template <class Out>
  static void write(Out& out, ErrorKind kind) {
    auto name = json_name(kind);
    // A kind can lack a written name. The write is then marked failed, and null still fills the
    // place where a value is due, since this function returns nothing that could stop its caller.
    if (!name.ok()) {
      out.fail(name.error());
      out.write_null();
      return;
    }
    out.write_string(name.value());
  }
};

struct IoErrorKindCodec {
  template <class In>
  static Result<IoErrorKind, Error> read(In& in) {
    return IoErrorKind{ZARP_TRY(Codec<ErrorKind>::read(in))};
  }
  template <class Out>
  static void write(Out& out, IoErrorKind e) {
    Codec<ErrorKind>::write(out, e.kind);
  }
};

struct IoSerdeCodec {
  static constexpr std::array<std::string_view, 2> names = {"Io", "Serde"};
  template <class In>
  static Result<IoSerde, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    if (index == 0) return IoSerde::io(ZARP_TRY(read_newtype_variant<ErrorKind>(in, head)));
    return IoSerde::serde(ZARP_TRY(read_newtype_variant<std::string>(in, head)));
  }
  template <class Out>
  static void write(Out& out, const IoSerde& e) {
    if (e.is_io()) return write_newtype_variant(out, "Io", e.kind);
    write_newtype_variant(out, "Serde", e.message);
  }
};

}  // namespace

ZARP_JSON_DEFINE_CODEC(ErrorKindCodec, ErrorKind)
ZARP_JSON_DEFINE_CODEC(IoErrorKindCodec, IoErrorKind)
ZARP_JSON_DEFINE_CODEC(IoSerdeCodec, IoSerde)

}  // namespace zarp::json
