/*
 * Reads records without being a template of the record: two loops, one for objects and one for
 * arrays, walk a RecordTable and hand each value to that field's reader, which stores it through
 * an untyped record pointer. read_record looks at the kind of the next value and picks the loop.
 * The rest compiles the shared templates declared in the header for the three input types, and
 * defines the codecs for text lists, text sets, text maps and optional texts.
 */
#include "core/src/json/record.h"

#include <bitset>

namespace zarp::json::detail {
namespace {

// Keys are short: a byte loop beats a call to compare them.
bool same_key(std::string_view a, std::string_view b) {
  // Equal lengths also keep b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Linear search in declaration order. The result indexes both table.fields and the caller's
// bitset; -1 means the record has no such key.
int field_index(const RecordTable& table, std::string_view key) {
  for (size_t i = 0; i < table.fields.size(); ++i)
    if (same_key(table.fields[i].key, key)) return static_cast<int>(i);
  return -1;
}

template <class In>
Result<void, Error> read_object(In& in, const RecordTable& table, void* record) {
  auto map = ZARP_TRY(in.map(table.short_name));
  // Bit i stands for table.fields[i]. RecordCodec asserts that a record has at most
  // kMaxRecordFields fields, so an index from field_index always fits.
  std::bitset<kMaxRecordFields> seen;  // no allocation on the reading path
  while (ZARP_TRY(map.next())) {
    int index = field_index(table, map.key());
    if (index < 0) {
      if (table.deny_unknown) return Err{in.error(unknown_field(map.key(), table.keys))};
      ZARP_TRY(map.skip_value());
      continue;
    }
    // Refused when the key is met, before its value is read.
    if (seen[index]) return Err{in.error(duplicate_field(map.key()))};
    seen[index] = true;
    auto value_in = ZARP_TRY(map.value());
    // The null pointer is never dereferenced: its type alone selects the FieldEntry::reader
    // overload for this input.
    ZARP_TRY(table.fields[index].reader(static_cast<In*>(nullptr))(value_in, record));
  }
  ZARP_TRY(map.end());
  // Runs in declaration order, so with several keys missing the error names the first one
  // declared.
  for (size_t i = 0; i < table.fields.size(); ++i)
    if (!seen[i] && !table.fields[i].may_be_missing) return Err{in.error(missing_field(table.fields[i].key))};
  return {};
}

template <class In>
Result<void, Error> read_array(In& in, const RecordTable& table, void* record) {
  auto seq = ZARP_TRY(in.seq(table.short_name));
  // Stays true once set, so seq.next() is not asked again after it has reported the end.
  bool ended = false;
  for (size_t i = 0; i < table.fields.size(); ++i) {
    if (!ended) ended = !ZARP_TRY(seq.next());
    if (ended) {
      // Only defaulted counts here, not may_be_missing: a plain optional field may be absent from
      // an object but not from an array.
      if (table.fields[i].defaulted) continue;
      // The length reported is the position of the first missing field, as
      // a reader that counts fields (not elements) sees it.
      ZARP_TRY(seq.end());
      // With fields a, b (defaulted) and c, the array [1] ends at i = 1, b is passed over, and the
      // error reports length 2 although one element was read.
      return Err{in.error(invalid_length(i, table.long_name))};
    }
    auto element = seq.element();
    ZARP_TRY(table.fields[i].reader(static_cast<In*>(nullptr))(element, record));
  }
  // If ended is false, every field took an element and next() has not yet reported the end, so
  // end_fixed gets the field count to close with.
  if (ended) return seq.end();
  return seq.end_fixed(table.fields.size());
}

}  // namespace

template <class In>
Result<void, Error> read_record(In& in, const RecordTable& table, void* record) {
  switch (in.peek()) {
    case Kind::Object: return read_object(in, table, record);
    case Kind::Array: return read_array(in, table, record);
    default: return Err{in.invalid_type(table.short_name)};
  }
}

// The template's body is visible only here, so another input type needs its own line, plus a
// reader pointer and overload in FieldEntry.
template Result<void, Error> read_record(TextIn&, const RecordTable&, void*);
template Result<void, Error> read_record(ValueIn&, const RecordTable&, void*);
template Result<void, Error> read_record(BufferedIn&, const RecordTable&, void*);

}  // namespace zarp::json::detail

namespace zarp::json {

// Keep this list in step with ZARP_JSON_EXTERN_FOR_PATHS in the header: an entry declared extern
// there but absent here leaves its users with an unresolved symbol.
#define ZARP_JSON_INSTANTIATE_FOR_PATHS(In)                                                                     \
  template Result<std::pair<size_t, EnumHead>, Error> read_variant(In&, std::span<const std::string_view>,      \
                                                                   std::string_view);                           \
  template Result<void, Error> finish_unit_variant(In&, const EnumHead&);                                       \
  template Result<uint8_t, Error> read_integer<uint8_t>(In&, std::string_view);                                 \
  template Result<uint16_t, Error> read_integer<uint16_t>(In&, std::string_view);                               \
  template Result<uint32_t, Error> read_integer<uint32_t>(In&, std::string_view);                               \
  template Result<uint64_t, Error> read_integer<uint64_t>(In&, std::string_view);                               \
  template Result<int32_t, Error> read_integer<int32_t>(In&, std::string_view);                                 \
  template Result<int64_t, Error> read_integer<int64_t>(In&, std::string_view);
ZARP_JSON_INSTANTIATE_FOR_PATHS(TextIn)
ZARP_JSON_INSTANTIATE_FOR_PATHS(ValueIn)
ZARP_JSON_INSTANTIATE_FOR_PATHS(BufferedIn)
#undef ZARP_JSON_INSTANTIATE_FOR_PATHS

ZARP_JSON_DEFINE_CODEC(SequenceCodec<std::vector<std::string>>, std::vector<std::string>)
ZARP_JSON_DEFINE_CODEC(SequenceCodec<std::set<std::string>>, std::set<std::string>)
using TextMapCodec = MapCodec<std::string, std::string>;
// The alias is needed because the comma in MapCodec's argument list would split the macro's Impl
// argument.
ZARP_JSON_DEFINE_CODEC(TextMapCodec, TextMap)

template Result<std::pair<size_t, Value>, Error> read_internally_tagged(TextIn&, std::string_view,
                                                                         std::span<const std::string_view>,
                                                                         std::string_view);
template Result<std::pair<size_t, Value>, Error> read_internally_tagged(ValueIn&, std::string_view,
                                                                         std::span<const std::string_view>,
                                                                         std::string_view);
template Result<std::pair<size_t, Value>, Error> read_internally_tagged(BufferedIn&, std::string_view,
                                                                         std::span<const std::string_view>,
                                                                         std::string_view);

namespace {
// Spelled out by hand because the header's ZARP_JSON_CODEC specialization replaces the generic
// optional codec for this type; forwarding to Codec would call straight back here.
struct OptionalText {
  template <class In>
  static Result<std::optional<std::string>, Error> read(In& in) {
    if (in.peek() == Kind::Null) {
      ZARP_TRY(in.null("null"));
      return std::optional<std::string>();
    }
    return std::optional<std::string>(ZARP_TRY(in.string("a string")));
  }
  template <class Out>
  static void write(Out& out, const std::optional<std::string>& v) {
    // Fields marked omit_if_none don't get this far when empty: RecordCodec::write_field returns
    // before writing their key.
    if (v)
      out.write_string(*v);
    else
      out.write_null();
  }
};
}  // namespace
// OptionalText has no read_into, so the generated one assigns the result of read.
ZARP_JSON_DEFINE_CODEC(OptionalText, std::optional<std::string>)

}  // namespace zarp::json
