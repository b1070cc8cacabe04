/*
 * Readers for one JSON value at a time, over either text or an already built tree. The text half
 * looks at the next token to check the kind, then has the shared TextReader consume the value, so
 * calls must follow the order of the input. The tree half looks at the value it points to and
 * consumes nothing, so its scalar reads can be repeated. In both, a mismatch comes back as an
 * error naming what was expected, and sequences, maps and enumerations hand out a new reader for
 * each nested value.
 */
#include "core/src/json/source.h"

namespace zarp::json {

using namespace syntax;

// ------------------------------------------------------------------ text

Result<void, Error> TextIn::null(std::string_view expected) {
  // The kind comes from the first byte alone, so an n is enough to pass here; the rest of the
  // literal is left to parse_null.
  if (peek() != Kind::Null) return Err{invalid_type(expected)};
  return r_->parse_null();
}

Result<bool, Error> TextIn::boolean(std::string_view expected) {
  if (peek() != Kind::Bool) return Err{invalid_type(expected)};
  return r_->parse_bool();
}

Result<Number, Error> TextIn::number(std::string_view expected) {
  if (peek() != Kind::Number) return Err{invalid_type(expected)};
  return r_->parse_number();
}

Result<std::string, Error> TextIn::string(std::string_view expected) {
  if (peek() != Kind::String) return Err{invalid_type(expected)};
  std::string s;
  ZARP_TRY(r_->parse_string(s));
  return s;
}

Result<void, Error> TextIn::string_into(std::string& out, std::string_view expected) {
  // On a kind mismatch this returns before the parse, so out keeps its old contents.
  if (peek() != Kind::String) return Err{invalid_type(expected)};
  return r_->parse_string(out);
}

Result<std::string_view, Error> TextIn::string_view(std::string_view expected) {
  if (peek() != Kind::String) return Err{invalid_type(expected)};
  return r_->parse_string_view();
}

Result<bool, Error> TextIn::Seq::next() {
  bool more = ZARP_TRY(r_->next_element(first_));
  // Counts an element once it is announced, before it is read, whereas the tree version counts in
  // element(). The two agree again after the element is taken.
  if (more) ++count_;
  return more;
}

Result<TextIn::Seq, Error> TextIn::seq(std::string_view expected) {
  if (peek() != Kind::Array) return Err{invalid_type(expected)};
  ZARP_TRY(r_->begin_array());
  // The sequence shares this reader, so each element must be read or skipped completely before
  // next() is called again.
  return Seq(*r_);
}

// Consumes the colon, so call either this or skip_value(), once for each key.
Result<TextIn, Error> TextIn::Map::value() {
  ZARP_TRY(r_->object_colon());
  return TextIn(*r_);
}

Result<void, Error> TextIn::Map::skip_value() {
  ZARP_TRY(r_->object_colon());
  return r_->skip_value();
}

Result<TextIn::Map, Error> TextIn::map(std::string_view expected) {
  if (peek() != Kind::Object) return Err{invalid_type(expected)};
  ZARP_TRY(r_->begin_object());
  return Map(*r_);
}

Result<EnumHead, Error> TextIn::enum_head(std::string_view identifier) {
  // Uses the raw token because peek() turns both end of input and an unknown byte into Invalid,
  // and the last line reports them differently.
  int c = r_->peek_token();
  if (c == '"') {
    EnumHead head;
    head.name = ZARP_TRY(r_->parse_string_view());
    return head;
  }
  if (c == '{') {
    ZARP_TRY(r_->begin_enum_object());
    // Checked before parsing so that a key such as 1 is reported against identifier.
    if (r_->peek_token() != '"') return Err{r_->invalid_type_here(identifier)};
    EnumHead head;
    head.has_payload = true;
    // Stops after the key. The colon is still unread and is taken by enum_payload() or
    // unit_payload(), and enum_end() then closes the object.
    head.name = ZARP_TRY(r_->parse_string_view());
    return head;
  }
  return Err{r_->error(c == TextReader::kEof ? kEofValue : kExpectedValue)};
}

Result<TextIn, Error> TextIn::enum_payload() {
  ZARP_TRY(r_->object_colon());
  return TextIn(*r_);
}

Result<void, Error> TextIn::enum_end(const EnumHead& head) {
  // A bare name opened no object, so there is nothing to close.
  if (!head.has_payload) return {};
  return r_->end_enum_object();
}

Result<void, Error> TextIn::unit_payload() {
  TextIn payload = ZARP_TRY(enum_payload());
  return payload.null("unit");
}

// ------------------------------------------------------------------ trees

template <Path P>
Kind TreeIn<P>::peek() const {
  switch (v_->type()) {
    case Value::Type::Null: return Kind::Null;
    case Value::Type::Bool: return Kind::Bool;
    case Value::Type::Unsigned:
    case Value::Type::Signed:
    case Value::Type::Float: return Kind::Number;
    case Value::Type::String: return Kind::String;
    case Value::Type::Array: return Kind::Array;
    case Value::Type::Object: return Kind::Object;
  }
  return Kind::Invalid;
}

template <Path P>
Result<void, Error> TreeIn<P>::null(std::string_view expected) {
  if (!v_->is_null()) return Err{invalid_type(expected)};
  return {};
}

template <Path P>
Result<bool, Error> TreeIn<P>::boolean(std::string_view expected) {
  if (const bool* b = v_->if_bool()) return *b;
  return Err{invalid_type(expected)};
}

// The kind stored in the result tells the caller which of u, i and f was set.
template <Path P>
Result<Number, Error> TreeIn<P>::number(std::string_view expected) {
  Number n;
  if (const uint64_t* u = v_->if_unsigned()) {
    n.kind = Number::Kind::Unsigned;
    n.u = *u;
  } else if (const int64_t* i = v_->if_signed()) {
    n.kind = Number::Kind::Signed;
    n.i = *i;
  } else if (const double* f = v_->if_float()) {
    n.kind = Number::Kind::Float;
    n.f = *f;
  } else {
    return Err{invalid_type(expected)};
  }
  return n;
}

template <Path P>
Result<std::string, Error> TreeIn<P>::string(std::string_view expected) {
  if (const std::string* s = v_->if_string()) return *s;
  return Err{invalid_type(expected)};
}

template <Path P>
Result<std::string_view, Error> TreeIn<P>::string_view(std::string_view expected) {
  if (const std::string* s = v_->if_string()) return std::string_view(*s);
  return Err{invalid_type(expected)};
}

template <Path P>
Result<void, Error> TreeIn<P>::Seq::end_fixed(size_t fields) {
  // Only surplus elements fail. With 3 elements and 2 taken, at_ is 2 and the error gives the full
  // length, 3; in the buffered case it expects "2 elements in sequence".
  if (at_ >= a_->size()) return {};
  if constexpr (P == Path::Tree) {
    return Err{Error{invalid_length(a_->size(), "fewer elements in array"), std::nullopt, 0}};
  } else {
    std::string expected = fields == 1 ? "1 element in sequence" : std::to_string(fields) + " elements in sequence";
    return Err{Error{invalid_length(a_->size(), expected), std::nullopt, 0}};
  }
}

template <Path P>
Result<typename TreeIn<P>::Seq, Error> TreeIn<P>::seq(std::string_view expected) {
  if (const Array* a = v_->if_array()) return Seq(*a);
  return Err{invalid_type(expected)};
}

template <Path P>
Result<typename TreeIn<P>::Map, Error> TreeIn<P>::map(std::string_view expected) {
  if (const Object* o = v_->if_object()) return Map(*o);
  return Err{invalid_type(expected)};
}

template <Path P>
Result<EnumHead, Error> TreeIn<P>::enum_head(std::string_view) {
  if (const std::string* s = v_->if_string()) return EnumHead{*s, false};
  if (const Object* o = v_->if_object()) {
    // Both an empty object and one with several entries fail. A buffered object that repeats one
    // key has size 2 and fails too.
    if (o->size() != 1) return Err{error("invalid value: map, expected map with a single key")};
    // Remembered for enum_payload() and unit_payload(), which dereference it unchecked; call them
    // only after a head with has_payload true.
    payload_ = &(*o)[0].value;
    return EnumHead{(*o)[0].key, true};
  }
  return Err{invalid_type("string or map")};
}

template <Path P>
Result<void, Error> TreeIn<P>::unit_payload() {
  if constexpr (P == Path::Buffered) {
    // A buffered unit variant also takes an empty object as its payload.
    if (const Object* o = payload_->if_object(); o && o->empty()) return {};
  }
  // Reading through a new TreeIn makes the error describe the payload, not the enclosing object.
  return TreeIn(*payload_).null("unit");
}

// The member templates are defined here and the header declares these instances extern, so a
// further tree path needs its own line in both places.
template class TreeIn<Path::Tree>;
template class TreeIn<Path::Buffered>;

}  // namespace zarp::json
