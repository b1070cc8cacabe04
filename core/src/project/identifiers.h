// How identifiers, timestamps and the shared enumerations of the model cross
// JSON: `ResourceId` (36-character lower-case text; four text forms read),
// timestamps (RFC 3339 in UTC), `UserId`, `Creator`, `Severity`, the presence
// markers `FileResource` and `FolderResource`, `DisableAnalysisAfter`,
// `UpdateChannel`, and `Result` as {"Ok": ...} / {"Err": ...}.
//
// Plain values; the codecs follow the record engine's rules on every path.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/src/ids/resource_id.h"
#include "core/src/json/record.h"
#include "core/src/time/timestamp.h"

namespace zarp {

// A person, by e-mail address or by the user's identifier.
struct UserId {
  struct Email {
    std::string address;
    auto operator<=>(const Email&) const = default;
  };
  std::variant<Email, ResourceId> value;

  static UserId email(std::string address) { return UserId{Email{std::move(address)}}; }
  static UserId id(ResourceId rid) { return UserId{rid}; }
  const std::string* if_email() const {
    auto* e = std::get_if<Email>(&value);
    return e ? &e->address : nullptr;
  }
  const ResourceId* if_id() const { return std::get_if<ResourceId>(&value); }
  bool operator==(const UserId&) const = default;
};

// Who made a record: a user (possibly unknown) or the analysis with this id.
struct Creator {
  std::variant<std::optional<UserId>, ResourceId> value;

  static Creator user(std::optional<UserId> who) { return Creator{std::move(who)}; }
  static Creator script(ResourceId analysis) { return Creator{analysis}; }
  const std::optional<UserId>* if_user() const { return std::get_if<std::optional<UserId>>(&value); }
  const ResourceId* if_script() const { return std::get_if<ResourceId>(&value); }
  bool operator==(const Creator&) const = default;
};

enum class Severity { Info, Warning, Error };
enum class FileResource { Present, Absent };
enum class DisableAnalysisAfter { False, SuccessNoFlags, Success, True };
enum class UpdateChannel { Stable, Debug, None };

// A folder-backed record: present with its content, or absent.
template <class T>
struct FolderResource {
  std::optional<T> present;
  static FolderResource absent() { return {}; }
  bool operator==(const FolderResource&) const = default;
};

}  // namespace zarp

namespace zarp::json {

ZARP_JSON_CODEC(ResourceId);

template <>
struct KeyCodec<ResourceId> {
  static Result<ResourceId, std::string> from_key(std::string&& text) { return parse_resource_id(text); }
  static std::string to_key(const ResourceId& id) { return to_string(id); }
};

ZARP_JSON_CODEC(Timestamp);

ZARP_JSON_CODEC(UserId);

ZARP_JSON_CODEC(Creator);

template <>
struct EnumInfo<Severity> {
  static constexpr std::array<std::string_view, 3> names = {"Info", "Warning", "Error"};
};
template <>
struct EnumInfo<FileResource> {
  static constexpr std::array<std::string_view, 2> names = {"Present", "Absent"};
};
template <>
struct EnumInfo<DisableAnalysisAfter> {
  static constexpr std::array<std::string_view, 4> names = {"False", "SuccessNoFlags", "Success", "True"};
};
template <>
struct EnumInfo<UpdateChannel> {
  static constexpr std::array<std::string_view, 3> names = {"stable", "debug", "none"};
};

template <class T>
struct Codec<FolderResource<T>> {
  static constexpr std::array<std::string_view, 2> names = {"Present", "Absent"};
  template <class In>
  static Result<FolderResource<T>, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, names));
    if (index == 1) {
      ZARP_TRY(finish_unit_variant(in, head));
      return FolderResource<T>::absent();
    }
    return FolderResource<T>{ZARP_TRY(read_newtype_variant<T>(in, head))};
  }
  template <class Out>
  static void write(Out& out, const FolderResource<T>& r) {
    if (r.present) return write_newtype_variant(out, "Present", *r.present);
    out.write_string("Absent");
  }
};

// A value or an error, as {"Ok": value} or {"Err": error}: the one form of
// every result, whether its type has this codec, a declared codec of its own
// that takes these steps (the daemon's data resources), or payloads written
// another way (the desktop's error values: write_with).
template <class T, class E>
struct ResultCodec {
  static constexpr std::array<std::string_view, 2> names = {"Ok", "Err"};
  template <class In>
  static Result<zarp::Result<T, E>, Error> read(In& in) {
    auto [index, head] = ZARP_TRY(read_variant(in, names, "`Ok` or `Err`"));
    if (index == 0) return zarp::Result<T, E>(ZARP_TRY(read_newtype_variant<T>(in, head)));
    return zarp::Result<T, E>(Err{ZARP_TRY(read_newtype_variant<E>(in, head))});
  }
  // Each payload by its writer; the value of a Result<void, E> as null.
  template <class Out, class WriteOk, class WriteErr>
  static void write_with(Out& out, const zarp::Result<T, E>& r, WriteOk&& write_ok, WriteErr&& write_err) {
    json::begin_one_key_object(out);
    if (r.ok()) {
      out.key(names[0]);
      if constexpr (std::is_void_v<T>)
        out.write_null();
      else
        write_ok(r.value());
    } else {
      out.key(names[1]);
      write_err(r.error());
    }
    out.end_object();
  }
  template <class Out>
  static void write(Out& out, const zarp::Result<T, E>& r) {
    write_with(
        out, r, [&](const auto& v) { Codec<T>::write(out, v); }, [&](const E& e) { Codec<E>::write(out, e); });
  }
};

template <class T, class E>
struct Codec<zarp::Result<T, E>> : ResultCodec<T, E> {};

}  // namespace zarp::json
