/*
 * Reads and writes ids, timestamps, users and creators as JSON. An id or a timestamp travels as
 * one string that its parser checks; a user or a creator travels as a named variant with one
 * payload. Payloads go on to the codec of their own type, so a creator's user passes through the
 * user codec.
 */
#include "core/src/project/identifiers.h"

namespace zarp::json {
namespace {

struct ResourceIdCodec {
  template <class In>
  static Result<ResourceId, Error> read(In& in) {
    std::string_view text = ZARP_TRY(in.string_view("a UUID string"));
    auto id = parse_resource_id(text);
    if (!id.ok()) return Err{in.error(id.error())};
    return id.value();
  }
  template <class Out>
  static void write(Out& out, const ResourceId& id) {
    out.write_string(to_string(id));
  }
};

struct TimestampCodec {
  template <class In>
  static Result<Timestamp, Error> read(In& in) {
    std::string_view text = ZARP_TRY(in.string_view("an RFC 3339 formatted date and time string"));
    auto t = parse_timestamp(text);
    if (!t.ok()) return Err{in.error(t.error())};
    return t.value();
  }
  template <class Out>
  static void write(Out& out, const Timestamp& t) {
    out.write_string(format_timestamp(t));
  }
};

struct UserIdCodec {
  static constexpr std::array<std::string_view, 2> names = {"Email", "Id"};
  template <class In>
  static Result<UserId, Error> read(In& in) {
    // The index follows the order of names, so 0 is Email; reordering the array without the
    // branches would swap the two.
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    if (index == 0) return UserId::email(ZARP_TRY(read_newtype_variant<std::string>(in, head)));
    return UserId::id(ZARP_TRY(read_newtype_variant<ResourceId>(in, head)));
  }
  template <class Out>
  static void write(Out& out, const UserId& u) {
    if (const std::string* e = u.if_email()) return write_newtype_variant(out, "Email", *e);
    write_newtype_variant(out, "Id", *u.if_id());
  }
};

struct CreatorCodec {
  static constexpr std::array<std::string_view, 2> names = {"User", "Script"};
  template <class In>
  static Result<Creator, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    if (index == 0) return Creator::user(ZARP_TRY(read_newtype_variant<std::optional<UserId>>(in, head)));
    return Creator::script(ZARP_TRY(read_newtype_variant<ResourceId>(in, head)));
  }
  template <class Out>
  static void write(Out& out, const Creator& c) {
    // The pointer tells which alternative is held, not whether the user is known: an unknown user
    // gives a non-null pointer to an empty optional and is still written as User.
    if (const auto* u = c.if_user()) return write_newtype_variant(out, "User", *u);
    write_newtype_variant(out, "Script", *c.if_script());
  }
};

}  // namespace

ZARP_JSON_DEFINE_CODEC(ResourceIdCodec, ResourceId)
ZARP_JSON_DEFINE_CODEC(TimestampCodec, Timestamp)
ZARP_JSON_DEFINE_CODEC(UserIdCodec, UserId)
ZARP_JSON_DEFINE_CODEC(CreatorCodec, Creator)

}  // namespace zarp::json
