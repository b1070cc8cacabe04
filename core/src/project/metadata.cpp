/*
 * Builds metadata values, keeps a list of them as one packed run of bytes, and carries them
 * through JSON and debug text. ListAppender puts elements into the bytes and ListCursor takes them
 * out, so a change to the layout on one side needs the same change on the other. Reading JSON
 * fills the bytes directly, without a value object per element, while at, items and the iterator
 * decode a fresh value on demand. The element count is kept apart from the bytes, and code that
 * adds elements must bring both up to date.
 */
#include "core/src/project/metadata.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/src/invariant.h"

namespace zarp {

MetadataValue MetadataValue::from_float(double f) {
  // NaN and the infinities become null here, so a caller that passes a float may get back a value
  // that is not a number.
  if (!std::isfinite(f)) return null();
  return number(MetadataNumber::from_float(f));
}

bool operator==(const MetadataValue& a, const MetadataValue& b) { return a.value == b.value; }

// ------------------------------------------------------------------ list bytes
//
// Each element is one tag byte and its payload: integers as base-128
// varints (signed ones zigzagged), floats as their 8 bytes, texts as a
// varint length and their bytes, a quantity as its magnitude's 8 bytes and
// its unit's text. A nested list is Begin, its elements, End. The bytes never
// leave the process, so floats keep the machine's byte order.

enum class ListTag : unsigned char { Null, False, True, Unsigned, Signed, Float, String, Quantity, Begin, End };

// Gives the code in this file access to a list's private bytes and count. Neither setter checks
// the other: whoever fills the bytes must also set the number of top-level elements.
struct MetadataListCoding {
  static std::vector<unsigned char>& bytes(MetadataList& l) { return l.bytes_; }
  static const std::vector<unsigned char>& bytes(const MetadataList& l) { return l.bytes_; }
  static void set_count(MetadataList& l, size_t count) { l.count_ = count; }
};

namespace {

// Moves the sign to the lowest bit so that small negative numbers stay short as varints: 2 becomes
// 4 and -3 becomes 5, where the plain two's complement form of -3 would take ten bytes.
uint64_t zigzag(int64_t i) { return (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63); }
// The lowest bit selects the mask: for 5, the shift gives 2 and the mask is all ones, so the
// result is -3; for 4 the mask is zero and the result is 2.
int64_t unzigzag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

// Appends elements to a list's bytes.
class ListAppender {
 public:
  explicit ListAppender(std::vector<unsigned char>& out) : out_(out) {}

  void tag(ListTag t) {
    room(1);
    out_.push_back(static_cast<unsigned char>(t));
  }
  void varint(uint64_t v) {
    // Ten bytes hold the longest varint, since 64 bits at 7 per byte need nine full bytes and one
    // more bit.
    room(10);
    while (v >= 0x80) {
      // The low seven bits go first, and the high bit says that more bytes follow. 300 gives AC,
      // then 2 remains and is written as 02.
      out_.push_back(static_cast<unsigned char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<unsigned char>(v));
  }
  void f64(double f) {
    unsigned char b[sizeof f];
    std::memcpy(b, &f, sizeof f);
    raw(b, sizeof f);
  }
  void text(std::string_view s) {
    // The length comes first because the text may contain any byte, even one equal to the End tag;
    // a reader steps over it by length and does not look inside.
    varint(s.size());
    raw(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  }
  // The source must lie outside the list being appended to, because making room can move that
  // list's storage.
  void raw(const unsigned char* p, size_t n) {
    room(n);
    out_.insert(out_.end(), p, p + n);
  }
  void number(const MetadataNumber& n) {
    // The stored kind picks the tag, so an unsigned 2 and a float 2.0 stay apart in the bytes. A
    // number that is neither unsigned nor signed must be a float, which is why the last branch
    // dereferences without a test.
    if (const uint64_t* u = n.if_unsigned()) {
      tag(ListTag::Unsigned);
      varint(*u);
    } else if (const int64_t* i = n.if_signed()) {
      tag(ListTag::Signed);
      varint(zigzag(*i));
    } else {
      tag(ListTag::Float);
      f64(*n.if_float());
    }
  }
  void quantity(double magnitude, std::string_view unit) {
    tag(ListTag::Quantity);
    f64(magnitude);
    text(unit);
  }
  void value(const MetadataValue& v) {
    switch (v.kind()) {
      case MetadataValue::Kind::Null: tag(ListTag::Null); return;
      case MetadataValue::Kind::Bool: tag(*v.if_bool() ? ListTag::True : ListTag::False); return;
      case MetadataValue::Kind::String:
        tag(ListTag::String);
        text(*v.if_text());
        return;
      case MetadataValue::Kind::Number: number(*v.if_number()); return;
      case MetadataValue::Kind::Quantity: quantity(v.if_quantity()->magnitude, v.if_quantity()->unit); return;
      case MetadataValue::Kind::Array: {
        // The inner list already has this encoding, without markers of its own, so its bytes are
        // copied whole between Begin and End. Nothing is decoded, however deep the nesting goes.
        const std::vector<unsigned char>& inner = MetadataListCoding::bytes(*v.if_list());
        tag(ListTag::Begin);
        raw(inner.data(), inner.size());
        tag(ListTag::End);
        return;
      }
    }
  }
  // Gives back slack that a long list kept from its last growth.
  void finish() {
    // Lists with room for 64 bytes or less are left alone. Beyond that, slack above a quarter of
    // the size is given back: 100 bytes in a capacity of 130 leave 30 spare, more than 25, so the
    // vector is asked to shrink.
    if (out_.capacity() > 64 && out_.capacity() - out_.size() > out_.size() / 4) out_.shrink_to_fit();
  }

 private:
  // Grows by half rather than doubling: while a long list is read, the old
  // and the new room are held together at each growth, 2.5 times the bytes
  // at most instead of 3.
  void room(size_t n) {
    if (out_.capacity() - out_.size() >= n) return;
    // The largest of three wins: what this append needs, half as much again, or 16. A full 16-byte
    // list that needs one byte more asks for 24, while a long text gets its whole length at once.
    out_.reserve(std::max({out_.size() + n, out_.capacity() + out_.capacity() / 2, size_t{16}}));
  }

  std::vector<unsigned char>& out_;
};

// Reads a list's bytes; the bytes are always the appender's, so they are
// trusted.
class ListCursor {
 public:
  // The cursor knows no end. Its user must stop at the end of the list's bytes, at an End tag or
  // by the element count, and must start it on a tag.
  explicit ListCursor(const unsigned char* at) : at_(at) {}
  const unsigned char* at() const { return at_; }

  ListTag tag() { return static_cast<ListTag>(*at_++); }
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = *at_++;
      // Undoes the appender's split: for AC 02 the first byte gives 44 and the second adds 2
      // shifted by 7, which is 256, for 300 in all.
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
  }
  double f64() {
    double f;
    // Copied bytewise because the eight bytes can start at any address, not just one aligned for a
    // double.
    std::memcpy(&f, at_, sizeof f);
    at_ += sizeof f;
    return f;
  }
  std::string_view text() {
    const size_t n = static_cast<size_t>(varint());
    // The view points into the list's own bytes, so it must be used or copied before the list
    // changes or goes away.
    std::string_view s(reinterpret_cast<const char*>(at_), n);
    at_ += n;
    return s;
  }
  // Steps over the payload of an element whose tag was just read; for Begin,
  // over the nested list and its End. Iterative, so depth costs no stack.
  void skip_payload(ListTag t) {
    // Counts the nested lists still open. A scalar leaves it at zero and ends the loop after one
    // round; Begin True Begin End End takes it through 1, 1, 2, 1 and 0. The first tag must not be
    // End, since the count would wrap below zero.
    size_t depth = 0;
    for (;;) {
      switch (t) {
        case ListTag::Unsigned:
        case ListTag::Signed: varint(); break;
        case ListTag::Float: at_ += sizeof(double); break;
        case ListTag::String: text(); break;
        case ListTag::Quantity:
          at_ += sizeof(double);
          text();
          break;
        case ListTag::Begin: ++depth; break;
        case ListTag::End: --depth; break;
        case ListTag::Null:
        case ListTag::False:
        case ListTag::True: break;
      }
      if (depth == 0) return;
      t = tag();
    }
  }

 private:
  const unsigned char* at_;
};

const unsigned char* skip_element(const unsigned char* at) {
  ListCursor c(at);
  c.skip_payload(c.tag());
  return c.at();
}

MetadataValue decode_element(const unsigned char* at) {
  ListCursor c(at);
  switch (c.tag()) {
    case ListTag::Null: return MetadataValue::null();
    case ListTag::False: return MetadataValue::boolean(false);
    case ListTag::True: return MetadataValue::boolean(true);
    case ListTag::Unsigned: return MetadataValue::number(MetadataNumber{c.varint()});
    case ListTag::Signed: return MetadataValue::number(MetadataNumber{unzigzag(c.varint())});
    // Not through from_float: a value built in code keeps even a number
    // that is not finite.
    case ListTag::Float: return MetadataValue::number(MetadataNumber{c.f64()});
    case ListTag::String: return MetadataValue::text(std::string(c.text()));
    case ListTag::Quantity: {
      // Read into a variable first, because the order in which function arguments are evaluated is
      // not fixed and the magnitude must leave the cursor before the unit does.
      const double magnitude = c.f64();
      return MetadataValue::quantity(magnitude, std::string(c.text()));
    }
    case ListTag::Begin: {
      const unsigned char* first = c.at();
      size_t count = 0;
      // The bytes of a nested list hold no count, so its elements are stepped over one by one to
      // find it. Stepping over whole elements also means that the End found here is this list's
      // own and not that of a deeper one.
      while (*c.at() != static_cast<unsigned char>(ListTag::End)) {
        c.skip_payload(c.tag());
        ++count;
      }
      MetadataValue v;
      MetadataList& list = v.value.emplace<MetadataList>();
      // Copies what lies between the markers and leaves out Begin and End, the form in which a
      // list keeps its own elements.
      ListAppender(MetadataListCoding::bytes(list)).raw(first, static_cast<size_t>(c.at() - first));
      MetadataListCoding::set_count(list, count);
      return v;
    }
    case ListTag::End: break;
  }
  assertion_failed("a list element starts with its tag");
}

}  // namespace

MetadataList::MetadataList(const std::vector<MetadataValue>& items) : count_(items.size()) {
  ListAppender out(bytes_);
  for (const MetadataValue& item : items) out.value(item);
  out.finish();
}

MetadataValue MetadataList::at(size_t i) const {
  ZARP_ASSERT(i < count_);
  const unsigned char* at = bytes_.data();
  // Elements differ in length, so reaching one means stepping over those before it. Looping with
  // at() takes quadratic time; the iterator walks the bytes once.
  for (; i > 0; --i) at = skip_element(at);
  return decode_element(at);
}

std::vector<MetadataValue> MetadataList::items() const {
  std::vector<MetadataValue> out;
  out.reserve(count_);
  for (MetadataValue item : *this) out.push_back(std::move(item));
  return out;
}

void MetadataList::push_back(const MetadataValue& item) {
  // Leaves the spare room in place for further appends, unlike the constructor. The bytes may
  // move, so an iterator taken earlier must not be used afterwards.
  ListAppender(bytes_).value(item);
  ++count_;
}

// Returns a newly decoded value, not a reference into the list: changing it does not change the
// list, and a second dereference decodes again.
MetadataValue MetadataList::const_iterator::operator*() const { return decode_element(at_); }

MetadataList::const_iterator& MetadataList::const_iterator::operator++() {
  at_ = skip_element(at_);
  return *this;
}

// Equal values have equal bytes except for floats (0.0 and -0.0 are equal,
// NaN equals nothing), so the walk compares floats as numbers and everything
// else as bytes.
bool operator==(const MetadataList& a, const MetadataList& b) {
  // Floats have a fixed width and equal integers and texts take equal room, so lists of different
  // byte size cannot be equal and are ruled out without a walk.
  if (a.count_ != b.count_ || a.bytes_.size() != b.bytes_.size()) return false;
  ListCursor x(a.bytes_.data()), y(b.bytes_.data());
  const unsigned char* end = a.bytes_.data() + a.bytes_.size();
  // Checking one cursor against the end is enough: every element compared so far was equal and
  // therefore equally long, so both cursors stand at the same offset.
  while (x.at() != end) {
    const ListTag t = x.tag();
    // Tags must match before payloads are compared, so an integer never equals a float here. Begin
    // and End are compared as tags too, which keeps [[1], 2] and [[1, 2]] apart.
    if (y.tag() != t) return false;
    switch (t) {
      case ListTag::Unsigned:
      case ListTag::Signed:
        if (x.varint() != y.varint()) return false;
        break;
      case ListTag::Float:
        if (x.f64() != y.f64()) return false;
        break;
      case ListTag::String:
        if (x.text() != y.text()) return false;
        break;
      case ListTag::Quantity:
        if (x.f64() != y.f64()) return false;
        if (x.text() != y.text()) return false;
        break;
      case ListTag::Null:
      case ListTag::False:
      case ListTag::True:
      case ListTag::Begin:
      case ListTag::End: break;
    }
  }
  return true;
}

namespace {

// Floats as diagnostics show them: the shortest round-trip text, or the
// names of the values that have none.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  std::string out;
  json::append_f64(out, f);
  return out;
}

}  // namespace

std::string debug_string(const MetadataNumber& n) {
  if (const uint64_t* u = n.if_unsigned()) return "Number(" + std::to_string(*u) + ")";
  if (const int64_t* i = n.if_signed()) return "Number(" + std::to_string(*i) + ")";
  return "Number(" + float_text(*n.if_float()) + ")";
}

std::string debug_string(const Quantity& q) {
  return "Quantity { magnitude: " + float_text(q.magnitude) + ", unit: " + json::debug_quoted(q.unit) + " }";
}

std::string debug_string(const MetadataValue& v) {
  switch (v.kind()) {
    case MetadataValue::Kind::Null: return "Null";
    case MetadataValue::Kind::Bool: return *v.if_bool() ? "Bool(true)" : "Bool(false)";
    case MetadataValue::Kind::String: return "String(" + json::debug_quoted(*v.if_text()) + ")";
    // The word appears twice: the number 5 renders itself as Number(5) and the value wraps that,
    // giving Number(Number(5)). A quantity, by contrast, gets no wrapper, as its own text already
    // names it.
    case MetadataValue::Kind::Number: return "Number(" + debug_string(*v.if_number()) + ")";
    case MetadataValue::Kind::Quantity: return debug_string(*v.if_quantity());
    case MetadataValue::Kind::Array: {
      std::string out = "Array([";
      bool first = true;
      // Nested lists recurse through this function, so [true, [null]] gives Array([Bool(true),
      // Array([Null])]).
      for (const MetadataValue& item : *v.if_list()) {
        if (!first) out += ", ";
        first = false;
        out += debug_string(item);
      }
      return out + "])";
    }
  }
  return "Null";
}

std::string debug_string(const Metadata& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out += ", ";
    first = false;
    out += json::debug_quoted(key) + ": " + debug_string(value);
  }
  return out + "}";
}

}  // namespace zarp

namespace zarp::json {
namespace detail {
// The record form a quantity is read through (object or array form, unknown
// keys refused); the public Codec<Quantity> adds the finiteness check on write.
struct QuantityForm {
  // A type apart from Quantity, because Quantity has a hand-written codec and the one derived from
  // the record declaration needs a type of its own to attach to.
  double magnitude = 0;
  std::string unit;
};
}  // namespace detail

template <>
struct RecordInfo<detail::QuantityForm> {
  static constexpr std::string_view name = "Quantity";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      std::tuple{Field{"magnitude", &detail::QuantityForm::magnitude}, Field{"unit", &detail::QuantityForm::unit}};
};

namespace {

struct QuantityCodec {
  template <class In>
  static Result<Quantity, Error> read(In& in) {
    Quantity q;
    ZARP_TRY(read_into(in, q));
    return q;
  }
  template <class In>
  static Result<void, Error> read_into(In& in, Quantity& q) {
    detail::QuantityForm form;
    // Reads into the form first, so q keeps its old content when the read fails halfway.
    ZARP_TRY(Codec<detail::QuantityForm>::read_into(in, form));
    q.magnitude = form.magnitude;
    q.unit = std::move(form.unit);
    return {};
  }
  template <class Out>
  static void write(Out& out, const Quantity& q) {
    write_parts(out, q.magnitude, q.unit);
  }
  // Fails the write (Out::fail) when the magnitude is not finite.
  template <class Out>
  static void write_parts(Out& out, double magnitude, std::string_view unit) {
    // Chosen at compile time by whether the writer has this call. A key added below must go in its
    // sorted place, or the promise of key order no longer holds.
    if constexpr (requires { out.begin_object_in_key_order(); })
      out.begin_object_in_key_order();  // "magnitude" before "unit"
    else
      out.begin_object();
    out.key("magnitude");
    if (!std::isfinite(magnitude)) {
      // The write goes on after the failure is noted: null stands in for the magnitude so that the
      // key still gets a value and the object is closed as usual.
      out.fail(std::string(kQuantityMagnitudeNotFinite));
      out.write_null();
    } else {
      out.write_f64(magnitude);
    }
    out.key("unit");
    out.write_string(unit);
    out.end_object();
  }
};

struct MetadataNumberCodec {
  template <class In>
  static Result<MetadataNumber, Error> read(In& in) {
    Number n = ZARP_TRY(in.number("a number"));
    switch (n.kind) {
      case Number::Kind::Unsigned: return MetadataNumber::from_unsigned(n.u);
      case Number::Kind::Signed: return MetadataNumber::from_signed(n.i);
      case Number::Kind::Float: break;
    }
    return MetadataNumber::from_float(n.f);
  }
  template <class Out>
  static void write(Out& out, const MetadataNumber& n) {
    if (const uint64_t* u = n.if_unsigned()) return out.write_u64(*u);
    if (const int64_t* i = n.if_signed()) return out.write_i64(*i);
    out.write_f64(*n.if_float());
  }
};

struct MetadataValueCodec {
  static constexpr std::string_view kExpecting = "a valid zarp value";

  template <class In>
  static Result<MetadataValue, Error> read(In& in) {
    MetadataValue v;
    ZARP_TRY(read_into(in, v));
    return v;
  }

  // Each value is built where it ends up (a map entry), not moved there.
  template <class In>
  static Result<void, Error> read_into(In& in, MetadataValue& v) {
    // Looking at the kind consumes nothing; the chosen case does the reading. After an error v can
    // hold a partly filled list or an empty quantity, so a caller must drop it, as read does by
    // returning just the error.
    switch (in.peek()) {
      case Kind::Null: ZARP_TRY(in.null(kExpecting)); v = MetadataValue::null(); return {};
      case Kind::Bool: v = MetadataValue::boolean(ZARP_TRY(in.boolean(kExpecting))); return {};
      case Kind::String: {
        // The text path can read straight into the string inside v. Other paths produce a string
        // that is then moved in, and the return after the branch serves them.
        if constexpr (In::path == Path::Text)
          return in.string_into(v.value.template emplace<std::string>(), kExpecting);
        else
          v = MetadataValue::text(ZARP_TRY(in.string(kExpecting)));
        return {};
      }
      case Kind::Number: {
        MetadataNumber n = ZARP_TRY(Codec<MetadataNumber>::read(in));
        // The same rule as MetadataValue::from_float: a float that is not finite is read as null.
        if (const double* f = n.if_float(); f && !std::isfinite(*f))
          v = MetadataValue::null();
        else
          v = MetadataValue::number(n);
        return {};
      }
      case Kind::Array: return read_list(in, v.value.template emplace<MetadataList>());
      case Kind::Object: return QuantityCodec::read_into(in, v.value.template emplace<Quantity>());
      case Kind::Invalid: break;
    }
    // Not the start of any JSON value: the reader's own syntax error
    // ("expected value", or "EOF while parsing a value").
    return Err{in.invalid_type(kExpecting)};
  }

  template <class Out>
  static void write(Out& out, const MetadataValue& v) {
    switch (v.kind()) {
      case MetadataValue::Kind::Null: out.write_null(); return;
      case MetadataValue::Kind::Bool: out.write_bool(*v.if_bool()); return;
      case MetadataValue::Kind::String: out.write_string(*v.if_text()); return;
      case MetadataValue::Kind::Number: Codec<MetadataNumber>::write(out, *v.if_number()); return;
      case MetadataValue::Kind::Quantity: Codec<Quantity>::write(out, *v.if_quantity()); return;
      case MetadataValue::Kind::Array: write_list(out, *v.if_list()); return;
    }
  }

 private:
  // A list is read straight into its bytes, nested lists included, so a
  // long list of short lists costs no node per element.
  template <class In>
  static Result<void, Error> read_list(In& in, MetadataList& list) {
    // The list must be empty at this point, as the freshly emplaced one is, because the count set
    // at the end covers just the elements read here.
    ListAppender out(MetadataListCoding::bytes(list));
    auto seq = ZARP_TRY(in.seq("a sequence"));
    size_t count = 0;
    while (ZARP_TRY(seq.next())) {
      auto element = seq.element();
      ZARP_TRY(append_element(element, out));
      ++count;
    }
    ZARP_TRY(seq.end());
    // Counts top-level elements, so [1, [2, 3]] has a count of 2. On an earlier error the count is
    // not set, and the half-read list must be dropped.
    MetadataListCoding::set_count(list, count);
    out.finish();
    return {};
  }

  // One element, with the same checks and messages as a value on its own.
  // Recursion follows the text's nesting, which the reader bounds.
  template <class In>
  static Result<void, Error> append_element(In& in, ListAppender& out) {
    // Mirrors the cases of read_into but appends bytes where that builds a value; a rule changed
    // in one must be changed in the other, or a value would read differently inside a list.
    switch (in.peek()) {
      case Kind::Null: ZARP_TRY(in.null(kExpecting)); out.tag(ListTag::Null); return {};
      case Kind::Bool: out.tag(ZARP_TRY(in.boolean(kExpecting)) ? ListTag::True : ListTag::False); return {};
      case Kind::String: {
        const std::string_view text = ZARP_TRY(in.string_view(kExpecting));
        out.tag(ListTag::String);
        out.text(text);
        return {};
      }
      case Kind::Number: {
        MetadataNumber n = ZARP_TRY(Codec<MetadataNumber>::read(in));
        if (const double* f = n.if_float(); f && !std::isfinite(*f))
          out.tag(ListTag::Null);
        else
          out.number(n);
        return {};
      }
      case Kind::Array: {
        auto seq = ZARP_TRY(in.seq("a sequence"));
        // The number of elements is not known yet, so the list is closed by a marker instead of
        // opened with a count. Read as a whole, [1, [true]] becomes Unsigned, 01, Begin, True,
        // End.
        out.tag(ListTag::Begin);
        while (ZARP_TRY(seq.next())) {
          auto element = seq.element();
          ZARP_TRY(append_element(element, out));
        }
        ZARP_TRY(seq.end());
        out.tag(ListTag::End);
        return {};
      }
      case Kind::Object: {
        Quantity q;
        ZARP_TRY(QuantityCodec::read_into(in, q));
        out.quantity(q.magnitude, q.unit);
        return {};
      }
      case Kind::Invalid: break;
    }
    return Err{in.invalid_type(kExpecting)};
  }

  template <class Out>
  static void write_list(Out& out, const MetadataList& list) {
    const std::vector<unsigned char>& bytes = MetadataListCoding::bytes(list);
    const unsigned char* end = bytes.data() + bytes.size();
    ListCursor c(bytes.data());
    // A list's own bytes have no outer markers, so its brackets are written here and after the
    // loop. Nested lists bring theirs as Begin and End, which lets one flat loop write any depth
    // without recursion.
    out.begin_array();
    while (c.at() != end) {
      switch (c.tag()) {
        case ListTag::Null: out.write_null(); break;
        case ListTag::False: out.write_bool(false); break;
        case ListTag::True: out.write_bool(true); break;
        case ListTag::Unsigned: out.write_u64(c.varint()); break;
        case ListTag::Signed: out.write_i64(unzigzag(c.varint())); break;
        case ListTag::Float: out.write_f64(c.f64()); break;
        case ListTag::String: out.write_string(c.text()); break;
        case ListTag::Quantity: {
          // Taken out before the call for the same reason as in decode_element: magnitude and unit
          // must leave the cursor in that order.
          const double magnitude = c.f64();
          QuantityCodec::write_parts(out, magnitude, c.text());
          break;
        }
        case ListTag::Begin: out.begin_array(); break;
        case ListTag::End: out.end_array(); break;
      }
    }
    out.end_array();
  }
};

}  // namespace

ZARP_JSON_DEFINE_CODEC(QuantityCodec, zarp::Quantity)
ZARP_JSON_DEFINE_CODEC(MetadataNumberCodec, MetadataNumber)
ZARP_JSON_DEFINE_CODEC(MetadataValueCodec, MetadataValue)
using MetadataMapCodec = MapCodec<std::string, MetadataValue>;
// The alias keeps the comma between the template arguments out of the macro call, where it would
// split the type into two arguments.
ZARP_JSON_DEFINE_CODEC(MetadataMapCodec, Metadata)

}  // namespace zarp::json
