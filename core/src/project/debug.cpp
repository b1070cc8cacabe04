#include "core/src/project/debug.h"

namespace zarp::debug {

void Debug<ResourceId>::write(std::string& out, const ResourceId& id) { out += debug_string(id); }

void Debug<Timestamp>::write(std::string& out, const Timestamp& t) { out += format_timestamp(t); }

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

void Debug<UserPermissions>::write(std::string& out, const UserPermissions& p) {
  StructWriter(out, "UserPermissions").field("read", p.read).field("write", p.write).field("execute", p.execute).finish();
}

void Debug<User>::write(std::string& out, const User& u) {
  StructWriter(out, "User")
      .field("rid", u.rid)
      .field("created", u.created)
      .field("email", u.email)
      .field("name", u.name)
      .finish();
}

void Debug<ContainerProperties>::write(std::string& out, const ContainerProperties& p) {
  StructWriter(out, "ContainerProperties")
      .field("name", p.name)
      .field("kind", p.kind)
      .field("description", p.description)
      .field("tags", p.tags)
      .field("metadata", p.metadata)
      .finish();
}

void Debug<StoredProperties>::write(std::string& out, const StoredProperties& p) {
  StructWriter(out, "StoredProperties")
      .field("rid", p.rid)
      .field("properties", p.properties)
      .field("analyses", p.analyses)
      .finish();
}

void Debug<AnalysisAssociation>::write(std::string& out, const AnalysisAssociation& a) {
  StructWriter(out, "AnalysisAssociation")
      .field("analysis", a.analysis)
      .field("autorun", a.autorun)
      .field("priority", a.priority)
      .finish();
}

void Debug<AssetProperties>::write(std::string& out, const AssetProperties& p) {
  StructWriter(out, "AssetProperties")
      .field("created", p.created)
      .field("creator", p.creator)
      .field("name", p.name)
      .field("kind", p.kind)
      .field("description", p.description)
      .field("tags", p.tags)
      .field("metadata", p.metadata)
      .finish();
}

void Debug<Asset>::write(std::string& out, const Asset& a) {
  StructWriter(out, "Asset").field("rid", a.rid).field("properties", a.properties).field("path", a.path).finish();
}

void Debug<container::Settings>::write(std::string& out, const container::Settings& s) {
  StructWriter(out, "Settings")
      .field("creator", s.creator)
      .field("created", s.created)
      .field("permissions", s.permissions)
      .finish();
}

void Debug<project::Settings>::write(std::string& out, const project::Settings& s) {
  StructWriter(out, "Settings")
      .field("local_format_version", s.local_format_version)
      .field("created", s.created)
      .field("creator", s.creator)
      .field("permissions", s.permissions)
      .finish();
}

void Debug<Project>::write(std::string& out, const Project& p) {
  StructWriter(out, "Project")
      .field("rid", p.rid)
      .field("name", p.name)
      .field("description", p.description)
      .field("data_root", p.data_root)
      .field("analysis_root", p.analysis_root)
      .field("meta_level", p.meta_level)
      .finish();
}

void Debug<ScriptLang>::write(std::string& out, const ScriptLang& l) {
  out += l == ScriptLang::Python ? "Python" : "R";
}

void Debug<ScriptEnv>::write(std::string& out, const ScriptEnv& e) {
  StructWriter(out, "ScriptEnv")
      .field("language", e.language)
      .field("cmd", e.cmd)
      .field("args", e.args)
      .field("env", e.env)
      .finish();
}

void Debug<Script>::write(std::string& out, const Script& s) {
  StructWriter(out, "Script")
      .field("rid", s.rid)
      .field("path", s.path)
      .field("name", s.name)
      .field("description", s.description)
      .field("env", s.env)
      .field("creator", s.creator)
      .field("created", s.created)
      .finish();
}

void Debug<DataLabelAction>::write(std::string& out, const DataLabelAction& a) {
  switch (a) {
    case DataLabelAction::None: out += "None"; return;
    case DataLabelAction::Insert: out += "Insert"; return;
    case DataLabelAction::Replace: out += "Replace"; return;
  }
}

void Debug<ColumnSelector>::write(std::string& out, const ColumnSelector& c) {
  if (const std::string* n = std::get_if<std::string>(&c.value)) return write_tuple(out, "Name", *n);
  write_tuple(out, "Index", std::get<uint32_t>(c.value));
}

void Debug<ColumnsSpec>::write(std::string& out, const ColumnsSpec& c) {
  if (const auto* h = std::get_if<0>(&c.value)) return write_tuple(out, "Header", *h);
  write_tuple(out, "Indices", std::get<1>(c.value));
}

void Debug<Range>::write(std::string& out, const Range& r) {
  StructWriter(out, "Range").field("start", r.start).field("end", r.end).finish();
}

void Debug<WorkbookRange>::write(std::string& out, const WorkbookRange& r) {
  StructWriter(out, "WorkbookRange").field("sheet", r.sheet).field("range", r.range).finish();
}

void Debug<TemplateParameters>::write(std::string& out, const TemplateParameters& t) {
  StructWriter(out, "TemplateParameters")
      .field("path", t.path)
      .field("replace_range", t.replace_range)
      .field("data_label_action", t.data_label_action)
      .finish();
}

void Debug<StandardSearchFilter>::write(std::string& out, const StandardSearchFilter& f) {
  StructWriter(out, "StandardSearchFilter")
      .field("rid", f.rid)
      .field("name", f.name)
      .field("kind", f.kind)
      .field("tags", f.tags)
      .field("metadata", f.metadata)
      .finish();
}

void Debug<DataSelection>::write(std::string& out, const DataSelection& d) {
  if (const Spreadsheet* s = std::get_if<Spreadsheet>(&d.value)) {
    std::optional<std::string> comment;
    if (s->comment) comment = s->comment->text;
    StructWriter(out, "Spreadsheet")
        .field("columns", s->columns)
        .field("skip_rows", s->skip_rows)
        .field("comment", comment)
        .finish();
    return;
  }
  const ExcelWorkbook& w = std::get<ExcelWorkbook>(d.value);
  StructWriter(out, "ExcelWorkbook")
      .field("sheet", w.sheet)
      .field("columns", w.columns)
      .field("skip_rows", w.skip_rows)
      .finish();
}

void Debug<InputParameters>::write(std::string& out, const InputParameters& p) {
  StructWriter(out, "InputParameters")
      .field("asset_filter", p.asset_filter)
      .field("data_selection", p.data_selection)
      .finish();
}

void Debug<OutputParameters>::write(std::string& out, const OutputParameters& p) {
  StructWriter(out, "OutputParameters").field("path", p.path).field("properties", p.properties).finish();
}

void Debug<ExcelTemplate>::write(std::string& out, const ExcelTemplate& t) {
  StructWriter(out, "ExcelTemplate")
      .field("rid", t.rid)
      .field("name", t.name)
      .field("description", t.description)
      .field("template", t.template_parameters)
      .field("input", t.input)
      .field("output", t.output)
      .field("python_exe", t.python_exe)
      .finish();
}

void Debug<AnalysisKind>::write(std::string& out, const AnalysisKind& a) {
  if (const Script* s = a.if_script()) return write_tuple(out, "Script", *s);
  write_tuple(out, "ExcelTemplate", *a.if_template());
}

void Debug<UnknownLanguage>::write(std::string& out, const UnknownLanguage& e) { out += describe(e); }

void Debug<FileResource>::write(std::string& out, const FileResource& r) {
  out += r == FileResource::Present ? "Present" : "Absent";
}

}  // namespace zarp::debug
