/*
 * Writes the debug text of project types that need more than a plain list of fields. Each writer
 * appends to `out` and leaves what is already there, so values can be nested in one string. Unions
 * test for one alternative and take the other as given, writing the variant's name around its
 * content; several other types reuse their existing text functions.
 */
#include "core/src/project/debug.h"

namespace zarp::debug {

void Debug<ResourceId>::write(std::string& out, const ResourceId& id) { out += debug_string(id); }

void Debug<Timestamp>::write(std::string& out, const Timestamp& t) { out += format_timestamp(t); }

// A UserId that is not an email is taken to be an id, so if_id() is dereferenced without a test.
void Debug<UserId>::write(std::string& out, const UserId& u) {
  if (const std::string* email = u.if_email()) return write_tuple(out, "Email", *email);
  write_tuple(out, "Id", *u.if_id());
}

void Debug<Creator>::write(std::string& out, const Creator& c) {
  if (const auto* user = c.if_user()) return write_tuple(out, "User", *user);
  write_tuple(out, "Script", *c.if_script());
}

void Debug<ErrorKind>::write(std::string& out, const ErrorKind& kind) { out.append(name(kind)); }

void Debug<IoSerde>::write(std::string& out, const IoSerde& e) { out += describe(e); }

void Debug<IoErrorKind>::write(std::string& out, const IoErrorKind& e) { write_tuple(out, "IoErrorKind", e.kind); }

void Debug<MetadataValue>::write(std::string& out, const MetadataValue& v) { out += debug_string(v); }

void Debug<ScriptLang>::write(std::string& out, const ScriptLang& l) {
  out += l == ScriptLang::Python ? "Python" : "R";
}

// Capitalised enumerator names, unlike the lower-case words of option_text. A value outside the
// enumerators appends nothing.
void Debug<DataLabelAction>::write(std::string& out, const DataLabelAction& a) {
  switch (a) {
    case DataLabelAction::None: out += "None"; return;
    case DataLabelAction::Insert: out += "Insert"; return;
    case DataLabelAction::Replace: out += "Replace"; return;
  }
}

void Debug<ColumnSelector>::write(std::string& out, const ColumnSelector& c) {
  if (const std::string* n = std::get_if<std::string>(&c.value)) return write_tuple(out, "Name", *n);
  // std::get throws if the variant does not hold the type asked for; the test above leaves only
  // the index.
  write_tuple(out, "Index", std::get<uint32_t>(c.value));
}

void Debug<ColumnsSpec>::write(std::string& out, const ColumnsSpec& c) {
  // Chosen by position, so 0 must stay the header texts and 1 the indices in the variant's
  // declaration.
  if (const auto* h = std::get_if<0>(&c.value)) return write_tuple(out, "Header", *h);
  write_tuple(out, "Indices", std::get<1>(c.value));
}

// The variant names match the JSON tags of AnalysisKind, but they are separate literals and must
// be changed separately.
void Debug<AnalysisKind>::write(std::string& out, const AnalysisKind& a) {
  if (const Script* s = a.if_script()) return write_tuple(out, "Script", *s);
  write_tuple(out, "ExcelTemplate", *a.if_template());
}

// Shares describe(), so a change to that text shows up in debug output as well.
void Debug<UnknownLanguage>::write(std::string& out, const UnknownLanguage& e) { out += describe(e); }

void Debug<FileResource>::write(std::string& out, const FileResource& r) {
  out += r == FileResource::Present ? "Present" : "Absent";
}

}  // namespace zarp::debug
