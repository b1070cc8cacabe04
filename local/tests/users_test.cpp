/*
 * Tests which email addresses are accepted, how users are registered and one of them made active,
 * and what is left on disk after a failure. Users are kept in users.json and the active user's id
 * in local_config.json, in the same store folder; a log-in needs the first to know the id before
 * it writes the second. The last test registers from threads and forked processes together.
 */
#include "local/src/system/users.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "local/src/system/app_files.h"
#include "local/src/system/email.h"
#include "local/tests/config_home.h"

namespace zarp::local {
namespace {

namespace fs = std::filesystem;
using zarp::testing::read_file;

TEST(EmailSyntax, Table) {
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // Four labels of 63 and three dots make 4 * 63 + 3 = 255, the longest domain accepted. The
  // failing row with one more "c" exceeds two limits: a last label of 64 and a domain of 256.
  const std::string domain255 = label63 + "." + label63 + "." + label63 + "." + std::string(63, 'c');
  struct Case {
    std::string address;
    bool valid;
  };
  // Letters outside ASCII pass in the domain but not before the "@". A domain needs no dot, and
  // brackets must hold an IP address.
  const Case cases[] = {
      {"a@b.c", true},
      {"A.B-c_d+e@example.com", true},
      {"!#$%&'*+/=?^_`{|}~-@x", true},
      {"user@localhost", true},
      {local64 + "@x.y", true},
      {"u@" + label63 + ".com", true},
      {"u@" + domain255, true},
      {"u@[127.0.0.1]", true},
      {"u@[::1]", true},
      {"u@bücher.de", true},
      {"u@例え.テスト", true},
      {"", false},
      {"no-at-sign", false},
      {"@example.com", false},
      {"u@", false},
      {"a b@c.d", false},
      {local64 + "a@x.y", false},
      {"a@b@c.d", false},  // split at the last "@": the local part holds one
      {"ü@x.y", false},
      {"u@-a.com", false},
      {"u@a-.com", false},
      {"u@a..com", false},
      {"u@a.com.", false},
      {"u@" + label63 + "b.com", false},
      {"u@" + domain255 + "c", false},
      {"u@[]", false},
      {"u@[1.2.3.x]", false},
      {"u@a_b.com", false},
      {"u@a.com ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_email(c.address), c.valid) << c.address;
}

class Users : public zarp::testing::ConfigHomeTest {
 protected:
  // Both helpers load from disk at each call, so the checks see what was really written.
  std::vector<User> users() { return UserManifest::load().value().users; }
  std::optional<ResourceId> active() { return LocalConfig::load().value().config.user; }
};

TEST_F(Users, RegisterLogInLogOut) {
  // Log-out before anything exists fails and creates nothing.
  EXPECT_EQ(clear_active_user().error(), IoSerde::io(ErrorKind::NotFound));
  EXPECT_FALSE(fs::exists(store_));

  User ann = User::create("ann@example.com", "Ann");
  ASSERT_TRUE(add_user(ann).ok());
  EXPECT_EQ(users(), std::vector<User>{ann});
  // The address alone makes a duplicate: this user has no name, unlike the first, and is still
  // refused.
  EXPECT_EQ(add_user(User::create("ann@example.com", std::nullopt)).error(),
            AddUserError{AddUserError::EmailAlreadyExists{}});
  User ann_upper = User::create("Ann@example.com", std::nullopt);  // letter case counts
  ASSERT_TRUE(add_user(ann_upper).ok());
  EXPECT_EQ(users(), (std::vector<User>{ann, ann_upper}));

  // Unknown user: nothing written.
  EXPECT_EQ(set_active_user(ResourceId::new_v4()).error(), SetActiveUserError{SetActiveUserError::UserDoesNotExist{}});
  EXPECT_FALSE(fs::exists(store_ / "local_config.json"));

  ASSERT_TRUE(set_active_user(ann.rid).ok());  // creates the file
  EXPECT_EQ(active(), ann.rid);
  ASSERT_TRUE(set_active_user(ann_upper.rid).ok());
  EXPECT_EQ(active(), ann_upper.rid);
  ASSERT_TRUE(clear_active_user().ok());
  // Logging out with nobody logged in succeeds as long as the file exists; the file stays and
  // holds null.
  ASSERT_TRUE(clear_active_user().ok());
  EXPECT_EQ(read_file(store_ / "local_config.json"), "{\n  \"user\": null\n}");
}

TEST_F(Users, FailuresLeaveTheFilesAsTheyWere) {
  EXPECT_EQ(add_user(User::create("not an address", std::nullopt)).error(), AddUserError{AddUserError::InvalidEmail{}});
  EXPECT_FALSE(fs::exists(store_));
  // With no user file at all the error is the failed load, not an unknown user.
  EXPECT_EQ(set_active_user(ResourceId::new_v4()).error(),
            SetActiveUserError{SetActiveUserError::LoadUserManifest{IoSerde::io(ErrorKind::NotFound)}});

  make_store();
  write("config/zarp-local/users.json", "[{]");
  auto broken = add_user(User::create("a@b.c", std::nullopt));
  ASSERT_FALSE(broken.ok());
  // rfind from position 0 tests for a prefix, so the parser's own wording after it may vary.
  EXPECT_EQ(describe(broken.error()).rfind("LoadUserManifest(Serde(", 0), 0u) << describe(broken.error());
  EXPECT_EQ(read_file(store_ / "users.json"), "[{]");

  // A broken configuration stops the log-in, a missing one does not.
  fs::remove(store_ / "users.json");
  User u = User::create("a@b.c", std::nullopt);
  ASSERT_TRUE(add_user(u).ok());
  // This is valid JSON, but with a number where the id belongs.
  write("config/zarp-local/local_config.json", "{\"user\": 1}");
  auto log_in = set_active_user(u.rid);
  ASSERT_FALSE(log_in.ok());
  EXPECT_TRUE(std::holds_alternative<SetActiveUserError::LoadLocalConfig>(log_in.error().value));

  // Two users with one id: either will do.
  UserManifest twice = UserManifest::load().value();
  twice.users.push_back(twice.users[0]);
  ASSERT_TRUE(twice.save().ok());
  // The broken configuration written above would stop this log-in too, so it has to go first.
  fs::remove(store_ / "local_config.json");
  EXPECT_TRUE(set_active_user(u.rid).ok());
}

// Registrations at once, from threads of one program and from separate
// programs, keep every user.
TEST_F(Users, ConcurrentRegistrationsKeepEveryUser) {
  constexpr int kThreads = 4, kProcesses = 3, kEach = 10;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The forks come before the threads start: a child gets only the calling thread, and a lock
    // held by another at that moment would stay locked in it for good.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok &= add_user(User::create("p" + std::to_string(p) + "-" + std::to_string(i) + "@x.y", std::nullopt)).ok();
      // Ends the child here, without exit handlers or a second flush of buffers copied from the
      // parent. The exit status carries the result, as memory is not shared.
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i)
        if (!add_user(User::create("t" + std::to_string(t) + "-" + std::to_string(i) + "@x.y", std::nullopt)).ok())
          ++failures;
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit, so a child killed by a signal counts
    // as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failures, 0);
  std::set<std::string> emails;
  for (const User& u : users()) emails.insert(u.email);
  // The prefix, number and index make every address distinct, so (4 + 3) * 10 = 70 are expected; a
  // registration overwritten by another would lower the count.
  EXPECT_EQ(emails.size(), size_t((kThreads + kProcesses) * kEach));
}

}  // namespace
}  // namespace zarp::local
