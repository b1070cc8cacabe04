// docs/commands.md against the command table: the same commands with the
// same argument keys, and an example request per command that the table
// would take.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/src/json/value.h"
#include "desktop/app/src/commands/command_table.h"

namespace zarp::desktop {
namespace {

using commands::ParamKind;
using commands::TypeList;

// A command's front-end keys in the handler's order, and those it requires.
struct TableKeys {
  // A vector, because the document must list the keys in this same order; for the required ones
  // only membership matters.
  std::vector<std::string> keys;
  std::set<std::string> required;
};

// Adds the key of one handler parameter; parameters of other kinds add nothing, as the page does
// not send them. A channel is always required. P::optional is read under its own "if constexpr",
// so a channel type need not have that member.
template <class P>
void add_front_end_key(TableKeys& keys) {
  if constexpr (P::kind == ParamKind::Argument || P::kind == ParamKind::Channel) {
    keys.keys.emplace_back(P::key);
    bool optional = false;
    if constexpr (P::kind == ParamKind::Argument) optional = P::optional;
    if (!optional) keys.required.emplace(P::key);
  }
}

// The argument carries only types, from which C is deduced. Indexing the map creates the entry
// even for a command without parameters, so it still takes part in the comparison. Two commands of
// one name would share an entry and make the table's size fall short.
template <class... C>
std::map<std::string, TableKeys> table_commands(TypeList<C...>) {
  std::map<std::string, TableKeys> table;
  auto one = [&]<class Command>() {
    TableKeys& keys = table[std::string(Command::name)];
    [&]<class... P>(TypeList<P...>) { (add_front_end_key<P>(keys), ...); }(typename Command::Params{});
  };
  (one.template operator()<C>(), ...);
  return table;
}

struct DocSection {
  // Counted so that a missing line (0) and a repeated one (2) both fail, though only the last
  // line's keys are kept.
  int argument_lines = 0;
  std::vector<std::string> keys;
  std::vector<std::string> examples;
};

// The words between backticks of a line.
std::vector<std::string> quoted_words(const std::string& line) {
  std::vector<std::string> words;
  // Each round takes one pair of backticks and goes on after the closing one: "`a`, `b`" gives "a"
  // and "b", not the ", " between them. A backtick without a partner ends the search.
  for (size_t at = line.find('`'); at != std::string::npos;) {
    const size_t end = line.find('`', at + 1);
    if (end == std::string::npos) break;
    words.push_back(line.substr(at + 1, end - at - 1));
    at = line.find('`', end + 1);
  }
  return words;
}

// The sections "### `name`" of the document with their "Arguments:" line and
// their example lines (indented by four spaces, beginning with "{").
std::map<std::string, DocSection> doc_commands(std::istream& in, std::vector<std::string>& repeated) {
  std::map<std::string, DocSection> doc;
  // Points into the map, whose elements stay in place when others are inserted. Null outside a
  // command's section, where argument and example lines are ignored.
  DocSection* section = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    // A "### " heading does not match here, since its third character is "#" and not a space.
    if (line.starts_with("## ")) {
      section = nullptr;
    } else if (line.starts_with("### ")) {
      auto words = quoted_words(line);
      // A heading without exactly one quoted word is kept under its whole line, so it shows up as
      // an unknown name when the names are compared.
      const std::string name = words.size() == 1 ? words[0] : line;
      // Checked before the indexing below, which would create the entry. A repeated section adds
      // to the first one.
      if (doc.count(name)) repeated.push_back(name);
      section = &doc[name];
    } else if (section && line.starts_with("Arguments:")) {
      ++section->argument_lines;
      section->keys = quoted_words(line);
    } else if (section && line.starts_with("    {")) {
      section->examples.push_back(line.substr(4));
    }
  }
  return doc;
}

TEST(CommandsDoc, NamesTheCommandsAndKeysOfTheTable) {
  std::ifstream in(ZARP_COMMANDS_DOC);
  ASSERT_TRUE(in) << ZARP_COMMANDS_DOC;
  std::vector<std::string> repeated;
  const auto doc = doc_commands(in, repeated);
  const auto table = table_commands(commands::AllCommands{});
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(repeated.empty()) << "described twice: " << repeated.front();

  std::set<std::string> doc_names, table_names;
  for (const auto& [name, section] : doc) doc_names.insert(name);
  for (const auto& [name, keys] : table) table_names.insert(name);
  EXPECT_EQ(doc_names, table_names);
  EXPECT_EQ(table_names.size(), 55u);

  for (const auto& [name, keys] : table) {
    auto found = doc.find(name);
    // Already reported by the comparison of the names above.
    if (found == doc.end()) continue;
    const DocSection& section = found->second;
    EXPECT_EQ(section.argument_lines, 1) << name;
    EXPECT_EQ(section.keys, keys.keys) << name << ": the keys of its \"Arguments:\" line, in the table's order";
    // Must stop the test here, because the next line reads the first example.
    ASSERT_EQ(section.examples.size(), 1u) << name << ": one example line";
    auto request = json::parse(section.examples[0]);
    ASSERT_TRUE(request.ok()) << name << ": " << request.error().text();
    const json::Value* cmd = request.value().find("cmd");
    EXPECT_TRUE(request.value().find("id")) << name;
    ASSERT_TRUE(cmd && cmd->if_string()) << name;
    EXPECT_EQ(*cmd->if_string(), name);
    std::set<std::string> sent;
    // A request may leave out "args"; it then sends no keys and passes only if the command
    // requires none.
    if (const json::Value* args = request.value().find("args")) {
      ASSERT_TRUE(args->if_object()) << name;
      for (const json::Member& m : *args->if_object()) sent.insert(m.key);
    }
    std::set<std::string> allowed(keys.keys.begin(), keys.keys.end());
    // Checked in both directions: no unknown key is sent and no required one is lacking, while an
    // optional key may be left out.
    for (const std::string& key : sent) EXPECT_TRUE(allowed.count(key)) << name << ": example sends " << key;
    for (const std::string& key : keys.required) EXPECT_TRUE(sent.count(key)) << name << ": example lacks " << key;
  }
}

}  // namespace
}  // namespace zarp::desktop
