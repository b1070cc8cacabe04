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
