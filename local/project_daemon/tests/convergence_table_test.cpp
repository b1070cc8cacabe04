// Whatever the file system does, the daemon's state ends equal to the disk:
// a table of shell-like operations, each row run against a daemon of its own
// (convergence_fixture.h). After every phase of a row, once the daemon is
// quiet, its replies equal those of a state freshly loaded from the disk,
// and the updates it published name the changes a client expects.
//
// Set ZARP_TRACE_EVENTS=1 to print every watcher event a row causes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/src/json/record.h"
#include "core/src/json/writer.h"
#include "local/project_daemon/src/load/presence.h"
#include "local/project_daemon/tests/convergence_fixture.h"
#include "local/src/common/layout.h"
#include "local/src/project/analyses.h"
#include "local/src/project/container.h"

namespace zarp::project_daemon::convergence {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

void ConvergenceTableTest::run(const std::string& line) {
  auto words = split_words(line);
  ASSERT_FALSE(words.empty());
  const std::string& op = words[0];
  auto at = [&](std::size_t i) { return dir_ / words.at(i); };
  if (trace_) std::fprintf(stderr, "$ %s\n", line.c_str());
  if (op == "mkdir") {
    fs::create_directories(at(1));
  } else if (op == "rm") {
    fs::remove_all(at(2));
  } else if (op == "rm-strict") {
    // As `rm -rf` removes a tree: every entry once listed, deepest first;
    // a folder fails to go when anything was written into it since.
    std::vector<fs::path> entries{at(1)};
    for (const auto& entry : fs::recursive_directory_iterator(at(1))) entries.push_back(entry.path());
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
      std::error_code error;
      EXPECT_TRUE(fs::remove(*entry, error)) << line << ": " << *entry << ": " << error.message();
    }
  } else if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(words.at(1))));
  } else if (op == "rmdir") {
    // As `rm -rf` ends a folder: it fails when anything was written into
    // the folder since it was emptied.
    std::error_code error;
    EXPECT_TRUE(fs::remove(at(1), error)) << line << ": " << error.message();
  } else if (op == "mv") {
    fs::rename(at(1), at(2));
    follow_hand_names(at(1), at(2));
  } else if (op == "write") {
    std::string text;
    for (std::size_t i = 2; i < words.size(); ++i) text += (i > 2 ? " " : "") + words[i];
    write_file(at(1), text.empty() ? "x" : text);
  } else if (op == "ln") {
    fs::create_symlink(words.at(2), at(3));
  } else if (op == "container") {
    fs::create_directories(at(1));
    ASSERT_TRUE(local::Container::create(at(1)).save().ok());
  } else if (op == "absent") {
    EXPECT_FALSE(fs::exists(fs::symlink_status(at(1)))) << at(1);
  } else if (op == "listed" || op == "unlisted") {
    auto assets = local::load_container_assets(at(1));
    ASSERT_TRUE(assets.ok()) << at(1);
    bool found = std::any_of(assets.value().begin(), assets.value().end(),
                             [&](const zarp::Asset& a) { return a.path == fs::path(words.at(2)); });
    EXPECT_EQ(found, op == "listed") << line;
  } else if (op == "project") {
    make_project(at(1));
  } else if (op == "manifest") {
    Row listed;
    listed.manifest.assign(words.begin() + 1, words.end());
    write_file(files_.project_manifest, manifest_text(listed));
  } else if (op == "analyses") {
    ASSERT_TRUE(local::Analyses::create(at(1)).save().ok());
  } else if (op == "registered" || op == "unregistered") {
    auto analyses = local::load_analyses(at(1));
    ASSERT_TRUE(analyses.ok()) << line;
    bool found = std::any_of(analyses.value().analyses.begin(), analyses.value().analyses.end(),
                             [&](const auto& entry) { return analysis_file(entry.second) == fs::path(words.at(2)); });
    EXPECT_EQ(found, op == "registered") << line;
  } else if (op == "replace-by-rename") {
    replace_by_rename(at(1), words.at(2));
  } else if (op == "entry") {
    auto assets = local::load_container_assets(at(1));
    ASSERT_TRUE(assets.ok()) << at(1);
    AssetList list = std::move(assets).value();
    list.push_back(zarp::Asset::create(words.at(2)));
    fs::path file = local::assets_file_path(at(1));
    fs::path copy = file;
    copy += ".new";
    write_file(copy, json::encode_compact(list).value());
    fs::rename(copy, file);
  } else if (op == "set-name") {
    // As the desktop's update of a container's properties: the whole
    // record written back, with a name of the user's.
    auto stored = local::load_container_properties(at(1));
    ASSERT_TRUE(stored.ok()) << line;
    StoredProperties named = std::move(stored).value();
    named.properties.name = words.at(2);
    ASSERT_TRUE(local::save_container_properties(named, at(1)).ok()) << line;
    named_by_hand_[at(1)] = words.at(2);
  } else if (op == "cp") {
    // As `cp` over an existing file: written in place.
    fs::copy_file(at(1), at(2), fs::copy_options::overwrite_existing);
  } else if (op == "named") {
    auto stored = local::load_container_properties(at(1));
    ASSERT_TRUE(stored.ok()) << at(1);
    EXPECT_EQ(stored.value().properties.name, words.at(2)) << line;
  } else if (op == "remember" || op == "same-id" || op == "other-id") {
    auto stored = local::load_container_properties(at(op == "remember" ? 1 : 2));
    ASSERT_TRUE(stored.ok()) << line;
    if (op == "remember") {
      remembered_[words.at(1)] = stored.value().rid;
    } else if (op == "same-id") {
      EXPECT_EQ(stored.value().rid, remembered_.at(words.at(1))) << line;
    } else {
      EXPECT_NE(stored.value().rid, remembered_.at(words.at(1))) << line;
    }
  } else if (op == "remember-asset" || op == "same-asset") {
    auto assets = local::load_container_assets(at(1));
    ASSERT_TRUE(assets.ok()) << line;
    auto entry = std::find_if(assets.value().begin(), assets.value().end(),
                              [&](const zarp::Asset& a) { return a.path == fs::path(words.at(2)); });
    ASSERT_NE(entry, assets.value().end()) << line;
    const std::string key = words.at(1) + "/" + words.at(2);
    if (op == "remember-asset") {
      remembered_assets_[key] = *entry;
    } else {
      EXPECT_EQ(entry->rid, remembered_assets_.at(key).rid) << line;
      EXPECT_EQ(entry->properties, remembered_assets_.at(key).properties) << line;
    }
  } else if (op == "vim-save") {
    // Renamed to a backup name, written anew, the backup removed.
    fs::path backup = at(1);
    backup += "~";
    fs::rename(at(1), backup);
    write_file(at(1), "saved");
    fs::remove(backup);
  } else if (op == "gedit-save") {
    // Written to a temporary file beside it, renamed over it.
    const fs::path temporary = at(1).parent_path() / ".goutputstream-SAVED";
    write_file(temporary, "saved");
    fs::rename(temporary, at(1));
  } else if (op == "records") {
    EXPECT_TRUE(fs::exists(local::container_file_path(at(1))) && fs::exists(local::assets_file_path(at(1)))) << line;
  } else if (op == "cp-r") {
    fs::copy(at(1), at(2), fs::copy_options::recursive);
  } else if (op == "disk-full") {
    disk_full_.emplace(&platform::FileCalls::write, [](int, const void*, size_t) -> ssize_t {
      errno = ENOSPC;
      return -1;
    });
  } else if (op == "disk-ok") {
    disk_full_.reset();
  } else if (op == "restart") {
    stop();
    stopping_ = false;
    start(*row_);
    // A subscriber takes a new daemon's state anew, as the search database
    // fills itself again when the daemon comes back.
    seed_mirror();
  } else if (op == "edit-container") {
    auto loaded = local::Container::load(at(1));
    ASSERT_TRUE(loaded.ok());
    local::Container container = std::move(loaded).value();
    container.properties.description = words.at(2);
    ASSERT_TRUE(container.save().ok());
  } else {
    FAIL() << "unknown operation " << line;
  }
}

void ConvergenceTableTest::follow_hand_names(const fs::path& from, const fs::path& to) {
  std::map<fs::path, std::string> followed;
  for (auto& [folder, name] : named_by_hand_) {
    auto inside = folder.lexically_relative(from);
    if (inside.empty() || *inside.begin() == "..") {
      followed.emplace(folder, std::move(name));
    } else if (!(folder == from && from.filename() != to.filename())) {
      // Moved, not renamed: the name stays.
      followed.emplace(inside == "." ? to : to / inside, std::move(name));
    }
  }
  named_by_hand_ = std::move(followed);
}

void ConvergenceTableTest::replace_by_rename(const fs::path& folder, const std::string& which) {
  std::string text, name;
  if (which == "properties") {
    auto stored = local::load_container_properties(folder).value();
    stored.properties.description = "edited";
    text = json::encode_compact(stored).value();
    name = "container.json";
  } else if (which == "assets") {
    auto assets = local::load_container_assets(folder).value();
    assets.push_back(zarp::Asset::create("new.csv"));
    text = json::encode_compact(assets).value();
    name = "assets.json";
  } else if (which == "settings") {
    auto settings = local::load_container_settings(folder).value();
    settings.created = parse_timestamp("2024-01-02T12:00:00Z").value();
    text = json::encode_compact(settings).value();
    name = "container_settings.json";
  } else {
    text = "{\"f.csv\":[" + json::encode_compact(Flag::create(Severity::Warning, "m")).value() + "]}";
    name = "flags.json";
  }
  fs::path file = folder / local::kAppDir / name;
  fs::path copy = file;
  copy += ".new";
  write_file(copy, text);
  fs::rename(copy, file);
}

namespace {

TEST_P(ConvergenceTableTest, EndsEqualToAFreshLoadWithTheExpectedUpdates) {
  const Row& row = GetParam();
  row_ = &row;
  for (const auto& line : row.before) run(line);
  start(row);
  // What changed while the daemon loaded is still on its way to it (and the
  // records it writes for those changes come back as changes of their own).
  if (!row.while_loading.empty()) collect_until_quiet({}, 1500ms);
  expect_replies_of_a_fresh_load("at start");
  expect_complete_records("at start");
  seed_mirror();
  for (std::size_t i = 0; i < row.phases.size(); ++i) {
    const Phase& phase = row.phases[i];
    for (const auto& line : phase.ops) run(line);
    auto seen = collect_until_quiet(phase.expect, 1500ms);
    std::vector<std::string> names;
    for (const auto& [name, folder] : seen) {
      names.push_back(name);
      if (!folder.empty()) {
        EXPECT_NE(std::find(fresh_paths_.begin(), fresh_paths_.end(), folder), fresh_paths_.end())
            << "an update names the project as " << folder;
      }
    }
    if (trace_) std::fprintf(stderr, "  published %s\n", ::testing::PrintToString(names).c_str());
    const std::string where = "phase " + std::to_string(i + 1) + ", published " + ::testing::PrintToString(names);
    EXPECT_TRUE(names_include(names, phase.expect)) << where << ", expected " << ::testing::PrintToString(phase.expect);
    for (const auto& unwanted : phase.never)
      for (const auto& n : names) {
        EXPECT_FALSE(n.starts_with(unwanted)) << where;
      }
    expect_replies_of_a_fresh_load(where);
    expect_complete_records(where);
    expect_mirror_of_the_state(where);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvergenceTableTest, ::testing::ValuesIn(convergence::rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace zarp::project_daemon::convergence
