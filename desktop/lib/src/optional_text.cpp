/*
 * Reads a three-state text edit from JSON, writes it back, and applies it to an optional property.
 * Reading takes one of two routes chosen at compile time, raw text or another input form, and both
 * fold the empty string into Clear. A Set made by these readers therefore holds a non-empty text,
 * and what the codec writes for a state reads back as that state.
 */
#include "desktop/lib/src/optional_text.h"

namespace {
constexpr std::string_view kExpecting = "an optional string";
}  // namespace

namespace zarp::desktop {

OptionalTextEdit OptionalTextEdit::set(std::string text) {
  if (text.empty()) return clear();
  return {State::Set, std::move(text)};
}

void apply_edit(std::optional<std::string>& property, const OptionalTextEdit& edit) {
  switch (edit.state) {
    case OptionalTextEdit::State::Leave: return;
    case OptionalTextEdit::State::Clear: property.reset(); return;
    // Copies the text instead of moving it, so one edit can be applied to many resources in turn.
    case OptionalTextEdit::State::Set: property = edit.text; return;
  }
}

Result<std::optional<std::string>, json::Error> optional_text_from_json(json::TextReader& reader) {
  // A null is refused here too, so callers must handle it before calling.
  if (reader.peek_token() != '"') return Err{reader.invalid_type_here(kExpecting)};
  std::string text;
  ZARP_TRY(reader.parse_string(text));
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace zarp::desktop

namespace zarp::json {
namespace {

struct OptionalTextEditCodec {
  template <class In>
  static Result<desktop::OptionalTextEdit, Error> read(In& in) {
    // Null has to be taken first: both string routes below would reject it.
    if (in.peek() == Kind::Null) {
      ZARP_TRY(in.null(kExpecting));
      return desktop::OptionalTextEdit::leave();
    }
    if constexpr (In::path == Path::Text) {
      std::optional<std::string> text = ZARP_TRY(desktop::optional_text_from_json(in.reader()));
      if (!text) return desktop::OptionalTextEdit::clear();
      return desktop::OptionalTextEdit::set(std::move(*text));
    } else {
      return desktop::OptionalTextEdit::set(ZARP_TRY(in.string(kExpecting)));
    }
  }
  template <class Out>
  static void write(Out& out, const desktop::OptionalTextEdit& edit) {
    switch (edit.state) {
      case desktop::OptionalTextEdit::State::Leave: out.write_null(); return;
      case desktop::OptionalTextEdit::State::Clear: out.write_string(""); return;
      case desktop::OptionalTextEdit::State::Set: out.write_string(edit.text); return;
    }
  }
};

}  // namespace

ZARP_JSON_DEFINE_CODEC(OptionalTextEditCodec, desktop::OptionalTextEdit)

}  // namespace zarp::json
