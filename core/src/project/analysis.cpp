/*
 * Recognises script files by their extension, builds new script records, turns analysis lists into
 * maps and back, and defines how analyses are read and written as JSON. ScriptEnv::from_path makes
 * the one decision on language and default command; is_script_file_name and new_script_for_path
 * both reach it through Script::language_program, so they agree on which names are scripts. The
 * JSON half pairs keys with members in field tables, and a codec picks between Script and
 * ExcelTemplate by the tag.
 */
#include "core/src/project/analysis.h"

#include "core/src/json/utf8.h"
#include "core/src/project/debug.h"

namespace zarp {

namespace {

// ASCII letters lower-cased, everything else kept.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte and ignores the locale: 'R' becomes 'R' - 'A' + 'a' = 'r'. The bytes of a
  // multi-byte UTF-8 character lie outside A to Z and pass through.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Expects the extension without its dot: "PY" gives Python, ".py" gives none.
std::optional<ScriptLang> script_lang_from_extension(std::string_view extension) {
  std::string lower = ascii_lower(extension);
  if (lower == "py") return ScriptLang::Python;
  if (lower == "r") return ScriptLang::R;
  return std::nullopt;
}

// The views point at string literals, so they stay valid after the vector is gone. A new language
// needs an entry here as well as in script_lang_from_extension.
std::vector<std::string_view> supported_script_extensions() { return {"py", "r"}; }

Result<ScriptEnv, UnknownLanguage> ScriptEnv::from_path(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // A name with no ".", or whose only "." starts it (".py"), has no
  // extension; "notes." has the empty one.
  size_t dot = name.rfind('.');
  // Both cases must leave before the dot is skipped. With no dot, npos + 1 wraps to 0 and the
  // whole name would be the extension, so a file called "r" would pass as an R script.
  if (dot == std::string::npos || dot == 0) return Err{UnknownLanguage{std::nullopt}};
  // A view into `name`, which must outlive it. For "fit.v2.R" the last dot is at 6, so the
  // extension is "R".
  std::string_view extension = std::string_view(name).substr(dot + 1);
  std::optional<ScriptLang> language = script_lang_from_extension(extension);
  if (!language) return Err{UnknownLanguage{json::to_utf8_lossy(extension)}};
  ScriptEnv env;
  env.language = *language;
  // Anything but Python gets "Rscript", so a third language needs its own case here.
  env.cmd = *language == ScriptLang::Python ? "python3" : "Rscript";
  return env;
}

bool is_script_file_name(const std::filesystem::path& file_name) {
  return Script::language_program(file_name).ok();
}

Result<Script, UnknownLanguage> new_script_for_path(const std::filesystem::path& path) {
  // ".." is caught here because from_path would find its last dot at 1 and report an empty
  // extension instead of none.
  std::filesystem::path file_name = path.filename();
  // No final name component: empty, a root, a trailing "/", or "..".
  if (file_name.empty() || file_name == "..") return Err{UnknownLanguage{std::nullopt}};
  Script script;
  script.rid = ResourceId::new_v4();
  script.path = path;
  script.env = ZARP_TRY(Script::language_program(file_name));
  script.created = Timestamp::now();
  return script;
}

// Keeps a missing extension apart from an empty one: "notes" gives None, while "notes." gives Some
// with an empty text.
std::string describe(const UnknownLanguage& e) {
  if (!e.extension) return "UnknownLanguage(None)";
  return "UnknownLanguage(Some(" + json::debug_quoted(*e.extension) + "))";
}

std::string_view option_text(DataLabelAction action) {
  switch (action) {
    case DataLabelAction::None: return "none";
    case DataLabelAction::Insert: return "insert";
    case DataLabelAction::Replace: return "replace";
  }
  // Reached only by a value that is none of the enumerators.
  return "none";
}

// The reference points into the held variant and lasts only as long as that value does. With two
// alternatives, not being a Script means being a template; a third would make if_template() null
// here.
const ResourceId& AnalysisKind::rid() const {
  if (const Script* s = if_script()) return s->rid;
  return if_template()->rid;
}

AnalysisMap to_analysis_map(AnalysisList list) {
  AnalysisMap map;
  for (AnalysisKind& a : list) {
    // Copied, because rid() refers into `a`, whose content the next line moves away.
    ResourceId id = a.rid();
    // Overwrites where a plain insert would keep the earlier entry: ids A, B, A leave B and the
    // second A.
    map.insert_or_assign(id, std::move(a));
  }
  return map;
}

// Copies the analyses and leaves the map as it was. A list sent through to_analysis_map and back
// loses its original order and its repeated ids.
AnalysisList to_analysis_list(const AnalysisMap& map) {
  AnalysisList list;
  list.reserve(map.size());
  for (const auto& entry : map) list.push_back(entry.second);
  return list;
}

}  // namespace zarp

namespace zarp::json {

template <>
struct EnumInfo<ScriptLang> {
  static constexpr std::array<std::string_view, 2> names = {"Python", "R"};
};
ZARP_JSON_DEFINE_CODEC(EnumCodec<ScriptLang>, ScriptLang)

template <>
struct RecordInfo<ScriptEnv> {
  static constexpr std::string_view name = "ScriptEnv";
  // The keys are the stored format, so a member can be renamed freely but its key cannot without
  // losing touch with existing files.
  static constexpr auto fields = std::tuple{Field{"language", &ScriptEnv::language}, Field{"cmd", &ScriptEnv::cmd},
                                            Field{"args", &ScriptEnv::args}, Field{"env", &ScriptEnv::env}};
};
ZARP_JSON_DEFINE_RECORD(ScriptEnv)

template <>
struct RecordInfo<Script> {
  static constexpr std::string_view name = "Script";
  static constexpr auto fields =
      std::tuple{Field{"rid", &Script::rid},         Field{"path", &Script::path},
                 Field{"name", &Script::name},       Field{"description", &Script::description},
                 Field{"env", &Script::env},         Field{"creator", &Script::creator},
                 Field{"created", &Script::created}};
};
ZARP_JSON_DEFINE_RECORD(Script)

template <>
struct RecordInfo<ExcelTemplate> {
  using R = ExcelTemplate;
  static constexpr std::string_view name = "ExcelTemplate";
  // The key "template" is a C++ keyword, hence the different member name.
  static constexpr auto fields =
      std::tuple{Field{"rid", &R::rid},           Field{"name", &R::name},
                 Field{"description", &R::description}, Field{"template", &R::template_parameters},
                 Field{"input", &R::input},       Field{"output", &R::output},
                 Field{"python_exe", &R::python_exe}};
};
ZARP_JSON_DEFINE_RECORD(ExcelTemplate)

namespace {

struct AnalysisKindCodec {
  static constexpr std::array<std::string_view, 2> names = {"Script", "ExcelTemplate"};
  template <class In>
  static Result<AnalysisKind, Error> read(In& in) {
    // `first` is the position of the tag in `names`, so the test for 0 below depends on "Script"
    // staying first there. `second` carries what the variant's reader needs to continue.
    auto tagged = ZARP_TRY(read_internally_tagged(in, "type", names, "internally tagged enum AnalysisKind"));
    if (tagged.first == 0) return AnalysisKind{ZARP_TRY(read_tagged_variant<Script>(in, tagged.second))};
    return AnalysisKind{ZARP_TRY(read_tagged_variant<ExcelTemplate>(in, tagged.second))};
  }
  template <class Out>
  static void write(Out& out, const AnalysisKind& a) {
    if (const Script* s = a.if_script()) return write_internally_tagged(out, "type", "Script", *s);
    write_internally_tagged(out, "type", "ExcelTemplate", *a.if_template());
  }
};

}  // namespace

ZARP_JSON_DEFINE_CODEC(AnalysisKindCodec, AnalysisKind)
ZARP_JSON_DEFINE_CODEC(SequenceCodec<AnalysisList>, AnalysisList)

}  // namespace zarp::json

ZARP_DEBUG_DEFINE_RECORD(ScriptEnv)
ZARP_DEBUG_DEFINE_RECORD(Script)
ZARP_DEBUG_DEFINE_RECORD(ExcelTemplate)
