/*
 * Turns writer calls into JSON text or a value tree. In TextWriter each value passes before_value
 * and each key passes entry_prefix, which place commas and indentation from has_entries_, one flag
 * per open container. For sorted output, key() records where each entry starts and close()
 * rearranges the object's text if a key came out of order. TreeWriter keeps a stack of open
 * containers instead, and put() hands each finished value to the innermost one or makes it the
 * result. to_compact and to_pretty run write_value over a TextWriter.
 */
#include "core/src/json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/src/json/string_scan.h"

namespace zarp::json {

// Every string of a text goes through here: what it calls is inlined, so
// that the short appends of quotes stay a store each whatever else the unit
// holds.
[[gnu::flatten]] void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  // Each round appends a whole run of plain bytes at once and then escapes the single special byte
  // that ended it.
  while (p < end) {
    const uint8_t* stop = detail::scan_plain(p, end);
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(stop - p));
    if (stop == end) break;
    uint8_t c = *stop;
    p = stop + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out += '"';
}

void append_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // The shortest round-trip digits, then laid out as plain decimal when
  // 1e-5 <= |v| < 1e16 and with an exponent otherwise.
  char buf[64];
  // The shortest form of a double has at most 17 digits plus sign, point and exponent, which fits
  // the buffer, so the error code is not examined.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  if (sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign, which to_chars writes for exponents of zero
  // and above.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // Whole numbers: 1200 has digits "12" and exponent 3, so kk is 4 and k is 2, giving "12", two
  // zeros and ".0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2.
    out.append(digits, 0, static_cast<size_t>(kk));
    out += '.';
    out.append(digits, static_cast<size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // 0.0001 has digit "1" and exponent -4, so kk is -3 and three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    // 1e16 has kk 17 and lands here as "1e16"; 1.5e-7 has kk -6 and takes the point after its
    // first digit.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void TextWriter::write_u64(uint64_t v) {
  before_value();
  // The longest 64-bit integer, sign included, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::write_i64(int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::entry_prefix() {
  bool had = has_entries_.back();
  has_entries_.back() = true;
  if (pretty_) {
    out_ += had ? ",\n" : "\n";
    // has_entries_ counts the open containers, this one included, so entries of the outermost one
    // are indented by two spaces.
    out_.append(2 * has_entries_.size(), ' ');
  } else if (had) {
    out_ += ',';
  }
}

void TextWriter::before_value() {
  // key() has already written the separator for this entry, so its value must not add another.
  // Array elements get theirs below, and a value at the top level gets none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_entries_.empty()) entry_prefix();
}

void TextWriter::key(std::string_view k) {
  ZARP_ASSERT(!after_key_ && !has_entries_.empty());
  entry_prefix();
  if (in_checked_object()) {
    SortedObject& object = objects_.back();
    // Taken after entry_prefix, so the offset points at the key's opening quote.
    // put_entries_in_order relies on this both to read the key and to find where the previous
    // entry ends.
    const size_t at = out_.size();
    // True from the object's second key on. Nested objects remove their offsets when they close,
    // so starts_.back() is the previous key of this same object.
    if (starts_.size() > object.first_start) {
      // The last key is read back from the text; one written with escapes
      // has its object sorted when it closes, which costs a copy, not a fault.
      const std::string_view last(out_.data() + starts_.back() + 1, object.last_key_size);
      // An equal key also counts as out of order, which sends repeats to the step that keeps only
      // the last.
      if (!object.last_key_plain || !(last < k)) object.out_of_order = true;
    }
    starts_.push_back(at);
    append_escaped(out_, k);
    object.last_key_size = k.size();
    // Every escape makes the text longer, so a length of the key plus two quotes proves that
    // nothing was escaped.
    object.last_key_plain = out_.size() - at == k.size() + 2;
  } else {
    append_escaped(out_, k);
  }
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void TextWriter::open(char bracket, bool checked) {
  // This has to run before the push, while has_entries_.back() still belongs to the parent.
  before_value();
  out_ += bracket;
  has_entries_.push_back(false);
  // The depth is taken after the push, so in_checked_object() turns false while any container
  // nested in this one is open.
  if (checked) objects_.push_back(SortedObject{has_entries_.size(), starts_.size()});
}

void TextWriter::close(char bracket) {
  ZARP_ASSERT(!has_entries_.empty() && !after_key_);
  if (bracket == '}' && in_checked_object()) {
    // Sorting comes before the closing line feed and bracket, while the output still ends with the
    // last entry, and before the pop, because the separator length depends on the current depth.
    if (objects_.back().out_of_order) put_entries_in_order();
    starts_.resize(objects_.back().first_start);
    objects_.pop_back();
  }
  bool had = has_entries_.back();
  has_entries_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    out_.append(2 * has_entries_.size(), ' ');
  }
  out_ += bracket;
}

namespace {

// The key of the entry whose text starts at `text` (its opening quote), as
// append_escaped wrote it.
[[gnu::cold]] std::string writer_entry_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  // The character after a backslash is consumed together with it, so an escaped quote does not end
  // the key.
  for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
    char c = text[i];
    if (c == '\\') {
      switch (const char e = text[++i]) {
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          auto digit = [](char d) { return d <= '9' ? d - '0' : d - 'a' + 10; };
          // append_escaped writes 00 as the first two digits, so the last two hold the whole byte.
          c = static_cast<char>(digit(text[i + 3]) * 16 + digit(text[i + 4]));
          i += 4;
          break;
        }
        default: c = e;  // '"' and '\\'
      }
    }
    key.append(1, c);
  }
  return key;
}

}  // namespace

void TextWriter::put_entries_in_order() {
  const SortedObject& object = objects_.back();
  const size_t* starts = starts_.data() + object.first_start;
  const size_t n = starts_.size() - object.first_start;
  // Entries are separated by "," (and in the pretty layout a line feed and
  // this object's indentation).
  const size_t separator = pretty_ ? 2 + 2 * has_entries_.size() : 1;
  struct Entry {
    std::string key;
    size_t begin, end;
  };
  std::vector<Entry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t end = i + 1 < n ? starts[i + 1] - separator : out_.size();
    entries.push_back(Entry{writer_entry_key(std::string_view(out_).substr(starts[i], end - starts[i])), starts[i], end});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return std::string_view(a.key) < std::string_view(b.key); });
  std::string in_order;
  in_order.reserve(out_.size() - starts[0]);
  // This view points into out_ and is used only until the replace at the end.
  const std::string_view between = n > 1 ? std::string_view(out_).substr(starts[1] - separator, separator) : "";
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Of repeated keys the last stays, as in a value tree.
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    if (!first) in_order += between;
    first = false;
    in_order.append(out_, entries[i].begin, entries[i].end - entries[i].begin);
  }
  // The offsets of this object are stale from here on, and close() discards them next. Those of
  // enclosing objects lie before starts[0] and stay correct.
  out_.replace(starts[0], out_.size() - starts[0], in_order);
}

void TreeWriter::put(Value v) {
  if (open_.empty()) {
    result_ = std::move(v);
    return;
  }
  Open& top = open_.back();
  if (Array* a = top.value.if_array()) {
    a->push_back(std::move(v));
  } else {
    // The member takes the key stored by the preceding key() call.
    top.value.if_object()->push_back(Member{std::move(top.key), std::move(v)});
  }
}

void TreeWriter::begin_object() { open_.push_back(Open{Value(Object{}), {}}); }
void TreeWriter::begin_array() { open_.push_back(Open{Value(Array{}), {}}); }
void TreeWriter::key(std::string_view k) { open_.back().key.assign(k); }

void TreeWriter::end_object() {
  ZARP_ASSERT(!open_.empty() && open_.back().value.if_object());
  // The container leaves the stack before put() runs, so that put() attaches it to its parent, or
  // makes it the result if it was the outermost.
  Value v = std::move(open_.back().value);
  open_.pop_back();
  if (sorted_) normalize_object(*v.if_object());
  put(std::move(v));
}

void TreeWriter::end_array() {
  ZARP_ASSERT(!open_.empty() && open_.back().value.if_array());
  Value v = std::move(open_.back().value);
  open_.pop_back();
  put(std::move(v));
}

Value TreeWriter::take() {
  ZARP_ASSERT(open_.empty());
  // The result is moved out, so it can be taken only once.
  return std::move(result_);
}

std::string to_compact(const Value& v) {
  std::string out;
  // With the default KeyOrder members are written in the order the value holds them, so a buffered
  // copy keeps its text order and repeated keys.
  TextWriter w(out, Layout::Compact);
  write_value(w, v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  TextWriter w(out, Layout::Pretty);
  write_value(w, v);
  return out;
}

}  // namespace zarp::json
