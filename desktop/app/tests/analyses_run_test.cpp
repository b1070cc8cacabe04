// The analysis run commands through the harness, with the daemon: the
// rejections before anything runs, the channel's progress and final
// messages, the clearing of autorun, and stop requests that belong to the
// run they were made for.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/app/tests/commands_fixture.h"
#include "local/src/common/json_file.h"
#include "local/src/project/project_settings_files.h"
#include "platform/tests/wait_until.h"

namespace zarp::desktop::testing {
namespace {

using Clock = std::chrono::steady_clock;

class AnalysisRunTest : public CommandsTest {
 protected:
  // The suite's own tree, kept from test to test: the daemon follows
  // containers made below a data folder it watches, not the fixture's tree
  // that other suites remake for every test.
  void SetUp() override {
    harness_.emplace(HarnessOptions{{}, options(), nullptr});
    ASSERT_TRUE(harness_->setup().ok());
    const fs::path project = root_ / "p";
    fs::remove_all(project / "analysis");
    fs::create_directories(project / "analysis");
    std::ofstream(project / "analysis" / "ok.py") << "import sys\nsys.stdout.write('ok')\n";
    std::ofstream(project / "analysis" / "fail.py") << "import sys\nsys.exit(1)\n";
    std::ofstream(project / "analysis" / "nap.py") << "import sys, time\ntime.sleep(float(sys.argv[1]))\n";
    // Writes its second argument to the file its first names: here a flag
    // of its own into container "r", raised while it runs.
    std::ofstream(project / "analysis" / "flag.py") << "import sys\nopen(sys.argv[1], 'w').write(sys.argv[2])\n";
    const ResourceId flag_id = parse_resource_id("00000000-0000-4000-8000-000000000005").value();
    const std::string raised =
        local::to_pretty_json(FlagMap{{"", {Flag{flag_id, Severity::Warning, "odd", Source{flag_id, std::nullopt}}}}})
            .value();
    AnalysisList analyses;
    // The same ids in every test, so that the daemon's list is current.
    int n = 0;
    const std::vector<std::string> flag_args{local::flags_file_path(data() / "r").string(), raised};
    for (auto [id, file, args] : {std::tuple{&ok_, "ok.py", std::vector<std::string>{}},
                                  {&fail_, "fail.py", {}},
                                  {&nap_, "nap.py", {"0.3"}},
                                  {&long_, "nap.py", {"60"}},
                                  {&flag_, "flag.py", flag_args}}) {
      Script s = new_script_for_path(file).value();
      s.rid = parse_resource_id("00000000-0000-4000-8000-00000000000" + std::to_string(++n)).value();
      s.env.args = args;
      *id = s.rid;
      analyses.push_back(AnalysisKind{s});
    }
    ASSERT_TRUE(local::write_json_file(local::analyses_file_path(project), analyses).ok());
    set_analysis_root("analysis");
    (void)fs::remove(project / ".zarp" / "runner_settings.json");
    // Each container made once the daemon holds its parent.
    for (const char* c : {"r", "r/s", "t"}) {
      if (fs::exists(data() / c)) continue;
      wait_for_daemon([&](const ProjectResourcesEntry& r) { return std::get<2>(r).present.has_value(); });
      ASSERT_TRUE(local::create_child_container_folder(data() / c).ok());
      const std::string name = fs::path(c).filename().string();
      wait_for_daemon([&](const ProjectResourcesEntry& r) { return has_container(r, name); });
    }
    // No association left from an earlier test.
    for (const char* c : {"r", "r/s", "t"}) associate(c, {});
    wait_for_daemon([&](const ProjectResourcesEntry& r) {
      if (!std::get<2>(r).present) return false;
      for (const auto& c : std::get<2>(r).present->nodes)
        if (!c.properties.ok() || !c.properties.value().analyses.empty()) return false;
      return true;
    });
  }

  static bool has_container(const ProjectResourcesEntry& r, const std::string& name) {
    if (!std::get<2>(r).present) return false;
    for (const auto& c : std::get<2>(r).present->nodes)
      if (c.properties.ok() && c.properties.value().properties.name == name) return true;
    return false;
  }

  void set_analysis_root(std::optional<fs::path> root) {
    Project p = local::load_project_properties(root_ / "p").value();
    p.analysis_root = std::move(root);
    ASSERT_TRUE(local::write_json_file(local::project_file_path(root_ / "p"), p).ok());
  }

  // Associates the analyses with the container, all autorun.
  void associate(const std::string& container, std::vector<std::pair<ResourceId, int32_t>> analyses) {
    const fs::path folder = container == "/" ? data() : data() / container;
    auto stored = local::load_container_properties(folder).value();
    stored.analyses.clear();
    for (auto [id, priority] : analyses) stored.analyses.push_back(AnalysisAssociation{id, true, priority});
    ASSERT_TRUE(local::save_container_properties(stored, folder).ok());
  }

  // The autorun marks of the container's associations, in order.
  std::vector<bool> autorun(const std::string& container) {
    std::vector<bool> marks;
    for (const auto& a : local::load_container_properties(data() / container).value().analyses)
      marks.push_back(a.autorun);
    return marks;
  }

  // Waits until the daemon holds what `done` asks of the project's resources.
  void wait_for_daemon(const std::function<bool(const ProjectResourcesEntry&)>& done) {
    daemon_client::Client db(options());
    const ResourceId id = parse_resource_id(project_id_).value();
    std::string last;
    for (auto until = Clock::now() + zarp::testing::kPatience; Clock::now() < until;) {
      auto r = db.project.resources(id);
      if (r.ok() && r.value() && done(*r.value())) return;
      if (r.ok() && r.value()) last = json::encode_compact(std::get<2>(*r.value())).value();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the daemon never caught up; it holds " << last;
  }
  // Until the container named `name` has `count` associations and the
  // project five analyses and an analysis root.
  void wait_for_associations(const std::string& name, size_t count) {
    wait_for_daemon([&](const ProjectResourcesEntry& r) {
      const auto& [folder, data, graph] = r;
      if (!data.analyses.ok() || data.analyses.value().size() != 5) return false;
      if (!data.properties.ok() || !data.properties.value().analysis_root || !graph.present) return false;
      for (const auto& c : graph.present->nodes)
        if (c.properties.ok() && c.properties.value().properties.name == name)
          return c.properties.value().analyses.size() == count;
      return false;
    });
  }

  std::string trigger(uint64_t channel, const std::string& root, const std::string& after) {
    return call("trigger_analysis", R"({"rx":{"channel":)" + std::to_string(channel) +
                                        R"(},"project":"$P","root":")" + root + R"(","disableAnalysisAfter":")" +
                                        after + "\"}");
  }
  // The channel's messages once its last one is a Done.
  std::vector<std::string> until_done(uint64_t channel) {
    for (auto until = Clock::now() + zarp::testing::kPatience; Clock::now() < until;) {
      auto messages = harness_->channel(channel);
      if (!messages.empty() && messages.back().starts_with("{\"Done\"")) return messages;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no Done on channel " << channel;
    return harness_->channel(channel);
  }
  // Waits for a Progress that counts `completed` complete analyses.
  void until_completed(uint64_t channel, int completed) {
    const std::string wanted = "{\"Progress\":{\"completed\":" + std::to_string(completed) + ",";
    for (auto until = Clock::now() + zarp::testing::kPatience; Clock::now() < until;) {
      for (const auto& m : harness_->channel(channel))
        if (m.starts_with(wanted)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never " << completed << " complete";
  }
  // The status of the analysis in the Done message (keys sorted).
  static std::string status_in(const std::string& done, const ResourceId& analysis) {
    const json::Value v = json::parse(done).value();
    for (const json::Value& s : *v.find("Done")->if_array())
      if (*s.find("analysis")->if_string() == to_string(analysis)) return json::to_compact(*s.find("status"));
    return "<none>";
  }

  ResourceId ok_, fail_, nap_, long_, flag_;
};

TEST_F(AnalysisRunTest, RejectionsBeforeAnythingRuns) {
  associate("r", {{ok_, 0}});
  wait_for_associations("r", 1);
  const std::string silent = "reject \"InvalidPath\"";
  for (const auto& [root, answer] : std::vector<std::pair<std::string, std::string>>{
           {"/r/..", silent}, {"/./r", silent}, {"/nope", silent}, {"r", silent}, {"/r/s/x", silent}}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(trigger(1, root, "True"), answer);
  }
  // The daemon holds no data folder for a project whose data root leads out
  // of it.
  EXPECT_EQ(call("trigger_analysis", R"({"rx":{"channel":1},"project":"$Q","root":"/","disableAnalysisAfter":"True"})"),
            "reject \"GraphAbsent\"");
  EXPECT_EQ(call("trigger_analysis", R"({"rx":{"channel":1},"project":")" + to_string(ResourceId::new_v4()) +
                                         R"(","root":"/","disableAnalysisAfter":"True"})"),
            "reject \"ProjectNotFound\"");
  Harness nowhere;
  ASSERT_TRUE(nowhere.setup().ok());
  EXPECT_EQ(nowhere.invoke_json("trigger_analysis", R"({"rx":{"channel":1},"project":")" + project_id_ +
                                                        R"(","root":"/","disableAnalysisAfter":"True"})"),
            "reject \"project daemon unavailable\"");

  set_analysis_root(std::nullopt);
  wait_for_daemon([](const ProjectResourcesEntry& r) {
    return std::get<1>(r).properties.ok() && !std::get<1>(r).properties.value().analysis_root;
  });
  EXPECT_EQ(trigger(1, "/", "True"), "reject {\"RunnerCreation\":\"NoAnalysisRoot\"}");

  // None of the rejected calls left a run behind: once the root is back, a
  // run of its own goes to its end while nothing reaches their channel.
  set_analysis_root("analysis");
  wait_for_daemon([](const ProjectResourcesEntry& r) {
    return std::get<1>(r).properties.ok() && std::get<1>(r).properties.value().analysis_root;
  });
  EXPECT_EQ(trigger(9, "/r", "False"), "resolve null");
  (void)until_done(9);
  EXPECT_TRUE(harness_->channel(1).empty());
  EXPECT_EQ(autorun("r"), std::vector<bool>{true});
}

TEST_F(AnalysisRunTest, ProgressThenOneDoneAndAutorunCleared) {
  associate("r", {{ok_, 0}, {nap_, 0}});
  associate("t", {{fail_, 0}});
  associate("r/s", {{nap_, 1}});
  wait_for_associations("s", 1);

  // The sub-tree of "r" alone; "True" clears every association that ran.
  EXPECT_EQ(trigger(2, "/r", "True"), "resolve null");
  auto messages = until_done(2);
  ASSERT_GE(messages.size(), 2u);
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    const json::Value p = json::parse(messages[i]).value();
    const json::Value* counts = p.find("Progress");
    ASSERT_NE(counts, nullptr) << messages[i];
    EXPECT_EQ(*counts->find("completed")->if_unsigned() + *counts->find("remaining")->if_unsigned(), 3u) << messages[i];
  }
  EXPECT_EQ(json::parse(messages.back()).value().find("Done")->if_array()->size(), 3u);
  // Written by the system in its own key order.
  EXPECT_NE(messages.back().find(R"(","status":{"Complete":{"status":{"code":0},"stdout":[111,107],"stderr":[]}})"),
            std::string::npos)
      << messages.back();
  EXPECT_EQ(autorun("r"), (std::vector<bool>{false, false}));
  EXPECT_EQ(autorun("r/s"), std::vector<bool>{false});
  EXPECT_EQ(autorun("t"), std::vector<bool>{true});  // outside the sub-tree

  // A channel that is gone: the controller still watches the run to its end
  // and clears autorun.
  associate("r/s", {{nap_, 1}});
  wait_for_daemon([&](const ProjectResourcesEntry& r) {
    if (!std::get<2>(r).present) return false;
    for (const auto& c : std::get<2>(r).present->nodes)
      if (c.properties.ok() && c.properties.value().properties.name == "s")
        return !c.properties.value().analyses.empty() && c.properties.value().analyses[0].autorun;
    return false;
  });
  harness_->close_channel(7);
  EXPECT_EQ(trigger(7, "/r/s", "True"), "resolve null");
  zarp::testing::wait_until([&] { return !autorun("r/s")[0]; });
  EXPECT_EQ(autorun("r/s"), std::vector<bool>{false});
  EXPECT_TRUE(harness_->channel(7).empty());
  // Nothing came after the first run's Done, through a whole later run.
  EXPECT_EQ(harness_->channel(2).size(), messages.size());
}

// The container's folder swapped for a link to a copy of itself while its
// analyses run: the flags step of the later analysis and the clearing of
// autorun at the end write nothing into the copy.
TEST_F(AnalysisRunTest, AFolderSwappedForALinkDuringARunIsNotWrittenThrough) {
  associate("t", {{nap_, 0}, {ok_, 1}});
  wait_for_associations("t", 2);
  const FlagMap flags{{"", {Flag{ok_, Severity::Info, "by ok", Source{ok_, std::nullopt}}}}};
  ASSERT_TRUE(local::write_json_file(local::flags_file_path(data() / "t"), flags).ok());
  const fs::path copy = root_ / "t-copy", aside = root_ / "t-aside";
  fs::remove_all(copy);
  fs::copy(data() / "t", copy, fs::copy_options::recursive);
  const std::string records = read_text(local::container_file_path(copy));
  const std::string flagged = read_text(local::flags_file_path(copy));

  EXPECT_EQ(trigger(11, "/t", "True"), "resolve null");
  fs::rename(data() / "t", aside);
  fs::create_directory_symlink(copy, data() / "t");
  const auto messages = until_done(11);
  fs::remove(data() / "t");
  fs::rename(aside, data() / "t");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find(to_string(ok_)), std::string::npos) << messages.back();
  EXPECT_EQ(read_text(local::container_file_path(copy)), records);
  EXPECT_EQ(read_text(local::flags_file_path(copy)), flagged);
  fs::remove_all(copy);
}

TEST_F(AnalysisRunTest, SuccessKeepsAutorunOfAFailure) {
  // The project lets the run go on after the failure, so the kill reaches
  // the long analysis.
  runner::Settings settings;
  settings.continue_on_error = true;
  ASSERT_TRUE(local::save_project_runner_settings_file(root_ / "p", settings).ok());
  associate("r", {{ok_, 0}, {fail_, 0}, {long_, 0}});
  wait_for_associations("r", 3);

  EXPECT_EQ(trigger(3, "/", "Success"), "resolve null");
  until_completed(3, 2);
  EXPECT_EQ(call("kill_analysis", "{}"), "resolve null");
  auto messages = until_done(3);
  EXPECT_EQ(status_in(messages.back(), long_), "\"Killed\"");
  EXPECT_NE(status_in(messages.back(), fail_).find("{\"code\":1}"), std::string::npos) << messages.back();
  EXPECT_EQ(autorun("r"), (std::vector<bool>{false, true, false}));
}

TEST_F(AnalysisRunTest, SuccessNoFlagsKeepsAutorunOfAnAnalysisThatFlaggedItsContainer) {
  associate("r", {{ok_, 0}, {flag_, 0}});
  wait_for_associations("r", 2);
  EXPECT_EQ(trigger(5, "/", "SuccessNoFlags"), "resolve null");
  (void)until_done(5);
  EXPECT_EQ(autorun("r"), (std::vector<bool>{false, true}));
}

TEST_F(AnalysisRunTest, StopRequestsBelongToTheirRun) {
  associate("r", {{nap_, 0}, {ok_, 1}});
  wait_for_associations("r", 2);

  // With no run going the request is dropped: the next run goes to its end.
  EXPECT_EQ(call("cancel_analysis", "{}"), "resolve null");
  EXPECT_EQ(call("kill_analysis", "{}"), "resolve null");
  EXPECT_EQ(trigger(4, "/", "False"), "resolve null");
  auto first = until_done(4);
  EXPECT_NE(status_in(first.back(), ok_).find("[111,107]"), std::string::npos) << first.back();

  // Cancel, then kill before the controller's next turn: only the kill is
  // passed on, so the sleeping analysis is killed rather than awaited, and
  // nothing after it starts.
  associate("r", {{long_, 0}, {ok_, 1}});
  wait_for_daemon([&](const ProjectResourcesEntry& r) {
    if (!std::get<2>(r).present) return false;
    for (const auto& c : std::get<2>(r).present->nodes)
      if (c.properties.ok() && c.properties.value().properties.name == "r")
        return !c.properties.value().analyses.empty() && c.properties.value().analyses[0].analysis == long_;
    return false;
  });
  EXPECT_EQ(trigger(5, "/", "False"), "resolve null");
  until_completed(5, 0);
  harness_->send("cancel_analysis", json::parse("{}").value());
  harness_->send("kill_analysis", json::parse("{}").value());
  auto second = until_done(5);
  EXPECT_EQ(status_in(second.back(), long_), "\"Killed\"");
  EXPECT_EQ(status_in(second.back(), ok_), "\"Pending\"");
  EXPECT_EQ(autorun("r"), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace zarp::desktop::testing
