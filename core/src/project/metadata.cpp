#include "core/src/project/metadata.h"

#include <cmath>

namespace zarp {

MetadataValue MetadataValue::from_float(double f) {
  if (!std::isfinite(f)) return null();
  return number(MetadataNumber::from_float(f));
}

bool operator==(const MetadataValue& a, const MetadataValue& b) { return a.value == b.value; }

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
    case MetadataValue::Kind::Number: return "Number(" + debug_string(*v.if_number()) + ")";
    case MetadataValue::Kind::Quantity: return debug_string(*v.if_quantity());
    case MetadataValue::Kind::Array: {
      std::string out = "Array([";
      bool first = true;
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
    ZARP_TRY(Codec<detail::QuantityForm>::read_into(in, form));
    q.magnitude = form.magnitude;
    q.unit = std::move(form.unit);
    return {};
  }
  // Fails the write (Out::fail) when the magnitude is not finite.
  template <class Out>
  static void write(Out& out, const Quantity& q) {
    out.begin_object();
    out.key("magnitude");
    if (!std::isfinite(q.magnitude)) {
      out.fail(std::string(kQuantityMagnitudeNotFinite));
      out.write_null();
    } else {
      out.write_f64(q.magnitude);
    }
    out.key("unit");
    out.write_string(q.unit);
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
    switch (in.peek()) {
      case Kind::Null: ZARP_TRY(in.null(kExpecting)); v = MetadataValue::null(); return {};
      case Kind::Bool: v = MetadataValue::boolean(ZARP_TRY(in.boolean(kExpecting))); return {};
      case Kind::String: {
        if constexpr (In::path == Path::Text)
          return in.string_into(v.value.template emplace<std::string>(), kExpecting);
        else
          v = MetadataValue::text(ZARP_TRY(in.string(kExpecting)));
        return {};
      }
      case Kind::Number: {
        MetadataNumber n = ZARP_TRY(Codec<MetadataNumber>::read(in));
        if (const double* f = n.if_float(); f && !std::isfinite(*f))
          v = MetadataValue::null();
        else
          v = MetadataValue::number(n);
        return {};
      }
      case Kind::Array: v = MetadataValue::list(ZARP_TRY(Codec<std::vector<MetadataValue>>::read(in))); return {};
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
      case MetadataValue::Kind::Array: Codec<std::vector<MetadataValue>>::write(out, *v.if_list()); return;
    }
  }
};

}  // namespace

ZARP_JSON_DEFINE_CODEC(QuantityCodec, zarp::Quantity)
ZARP_JSON_DEFINE_CODEC(MetadataNumberCodec, MetadataNumber)
ZARP_JSON_DEFINE_CODEC(MetadataValueCodec, MetadataValue)
using MetadataMapCodec = MapCodec<std::string, MetadataValue>;
ZARP_JSON_DEFINE_CODEC(MetadataMapCodec, Metadata)

}  // namespace zarp::json
