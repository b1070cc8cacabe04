/*
 * Exercises the update path in three layers: signature verification alone, the updater's two calls
 * alone, and the start-up check that joins them. In the joined layer a store entry picks the
 * channel, the updater asks a loopback server, an offer leads to a download, and the verdict is
 * read from text captured on standard error. Failures are compared by their exact message, and the
 * request lines the servers recorded show how far a run got.
 */
#include <gtest/gtest.h>

#include "desktop/app/src/setup/setup.h"
#include "desktop/app/src/shell/curl_updater.h"
#include "desktop/app/src/shell/minisign.h"
#include "desktop/app/tests/loopback_http.h"
#include "desktop/app/tests/minisign_signer.h"
#include "desktop/app/tests/setup_fakes.h"

namespace zarp::desktop::shell {
namespace {

using namespace desktop::testing;

// The length matters: these 26 bytes are the count expected in the log of a verified download.
const std::string kDownload = "the bytes of version 2.0.0";

// Maps success to the empty string, so one comparison covers both outcomes in the case table; a
// failure with an empty message would pass for success.
std::string failure_of(const Result<void, std::string>& r) { return r.ok() ? "" : r.error(); }

TEST(Minisign, VerifiesTheDownloadTheKeyIdAndTheTrustedComment) {
  const MinisignSigner signer(7);
  const MinisignSigner other_id(8);
  // Same number as signer, yet a different key pair: the id comparison passes and only the
  // signature check itself can reject it.
  const MinisignSigner same_id_other_key(7);
  ASSERT_EQ(signer.public_key().size(), 152u);
  const MinisignKey key = read_minisign_key(signer.public_key()).value();
  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string failure;  // empty: verified
  };
  // The cases separate the checks by message. A foreign id is reported as another key, while a
  // matching id with wrong bytes or a wrong key is a mismatch with the download. With the trusted
  // comment changed, the data signature still holds and only the second signature, which covers
  // the comment, fails. The false argument selects a signature over the whole data instead of its
  // hash.
  const std::vector<Case> cases = {
      {"hashed", kDownload, signer.sign(kDownload), ""},
      {"whole data", kDownload, signer.sign(kDownload, false), ""},
      {"another key id", kDownload, other_id.sign(kDownload), "the signature was made with another key"},
      {"another key, same id", kDownload, same_id_other_key.sign(kDownload),
       "the signature does not match the download"},
      {"other data", kDownload + "!", signer.sign(kDownload), "the signature does not match the download"},
      {"other data, whole", kDownload + "!", signer.sign(kDownload, false),
       "the signature does not match the download"},
      {"trusted comment changed", kDownload, signer.sign(kDownload, true, "timestamp:1", "timestamp:2"),
       "the signature of the trusted comment does not match"},
      {"not base64", kDownload, "%%%", "the signature is not a minisign signature"},
      {"two lines", kDownload, to_base64("untrusted comment: x\nRWQ=\n"), "the signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_of(verify_minisign(c.data, c.signature, key)), c.failure);
  }
}

TEST(Minisign, OnlyAnEd25519KeyFileIsAKey) {
  EXPECT_TRUE(read_minisign_key(setup::build_update_check_config().public_key).ok());
  // Each text fails at a different depth: not base64, empty, a comment line with no key line, and
  // a key line that decodes to "Ed short", 8 bytes where a minisign key has 42.
  for (const std::string& text : {std::string("%%%"), std::string(), to_base64("untrusted comment: k\n"),
                                 to_base64("untrusted comment: k\n" + to_base64("Ed short") + "\n")})
    EXPECT_EQ(read_minisign_key(text).error(), "the public key is not a minisign Ed25519 key") << text;
}

// The whole start-up check over the real updater and a loopback endpoint.
struct EndpointRun {
  explicit EndpointRun(std::map<std::string, HttpReply> replies) : http(std::move(replies)) {}
  // Runs one check and returns what it logged. Capturing starts just before the check and ends
  // right after it, so the text holds this run's output only; host is a base address, to which the
  // check adds "/check".
  std::string run(const std::string& host, const std::string& key) {
    CurlUpdater updater("9.8.7");
    ::testing::internal::CaptureStderr();
    setup::check_for_updates(store, updater, setup::UpdateCheckConfig{host, key});
    return ::testing::internal::GetCapturedStderr();
  }
  std::string run() { return run(http.base(), signer.public_key()); }
  LoopbackHttp http;
  MemoryStore store;
  MinisignSigner signer;
};

std::string offer(const std::string& base, const std::string& signature) {
  return R"({"version":"2.0.0","url":")" + base + R"(/download","signature":")" + signature +
         R"(","notes":"ignored"})";
}

TEST(UpdateCheckEndpoint, AsksTheChannelOfTheStore) {
  const std::string asked = "GET /check?system=linux&arch=" + machine_architecture() + "&version=9.8.7&channel=";
  struct Case {
    // With nullopt nothing is written to the store, which tests the default channel, stable;
    // "none" must send no request at all.
    std::optional<std::string> entry;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {asked + "stable HTTP/1.1"}},
      {"debug", {asked + "debug HTTP/1.1"}},
      {"none", {}},
  };
  for (const Case& c : cases) {
    // Status 204 means no update, so a run ends after its single request.
    EndpointRun run({{"/check", HttpReply{204, ""}}});
    if (c.entry) run.store.entries["update_channel"] = json::Value(*c.entry);
    const std::string log = run.run();
    EXPECT_EQ(run.http.request_lines(), c.requests);
    if (!c.requests.empty()) {
      EXPECT_NE(log.find("no update"), std::string::npos) << log;
    }
  }
}

TEST(UpdateCheckEndpoint, AnUnreachableEndpointEndsTheCheck) {
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    // The inner block destroys this server before the check starts; its address is copied out
    // first because it is needed afterwards.
    LoopbackHttp gone({});
    closed = gone.base();
  }
  EndpointRun run({});
  const std::string log = run.run(closed, run.signer.public_key());
  EXPECT_NE(log.find("update check on the stable channel failed: " + closed + "/check"), std::string::npos) << log;
}

TEST(UpdateCheckEndpoint, AnOfferedDownloadIsVerifiedAndOnlyReported) {
  // Its number has to give a key id other than that of the run's default signer, or the expected
  // message would be the mismatch with the download.
  const MinisignSigner stranger(9);
  struct Case {
    std::string name;
    bool signed_by_us;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"good signature", true, "version 2.0.0 is available (26 bytes downloaded, signature verified)"},
      {"signed by another key", false,
       "its download failed: the signature was made with another key; nothing was installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointRun run({{"/download", HttpReply{200, kDownload}}});
    // Only the signer varies; the check below is given the run's own public key in both cases.
    const std::string signature = (c.signed_by_us ? run.signer : stranger).sign(kDownload);
    // The reply names the server's own address, known once it listens.
    LoopbackHttp endpoint({{"/check", HttpReply{200, offer(run.http.base(), signature)}}});
    const std::string log = run.run(endpoint.base(), run.signer.public_key());
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // One download in both cases: a wrong signature is found after the bytes were fetched, and is
    // not retried.
    EXPECT_EQ(run.http.request_lines(), std::vector<std::string>{"GET /download HTTP/1.1"});
  }
}

TEST(CurlUpdater, TellsAnUpdateFromNoneAndFromAFault) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::string failure;  // empty: no failure
    bool offered;
  };
  // Only status 204 and a 200 reply with all three members as text succeed. A member of the wrong
  // type is reported like an absent one: the number 2 as version gives no text "version".
  const std::vector<Case> cases = {
      {"no update", {204, ""}, "", false},
      {"an update", {200, offer("http://x", "sig")}, "", true},
      {"not JSON", {200, "<html>"}, "the update endpoint's reply is not an update", false},
      {"no signature", {200, R"({"version":"2","url":"u"})"},
       "the update endpoint's reply is not an update (no text \"signature\")", false},
      {"a number for a text", {200, R"({"version":2,"url":"u","signature":"s"})"},
       "the update endpoint's reply is not an update (no text \"version\")", false},
      {"server error", {500, "oops"}, "the update endpoint answered with status 500", false},
      {"not found", {404, ""}, "the update endpoint answered with status 404", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttp http({{"/check", c.reply}});
    CurlUpdater updater("1.0.0");
    // The key "k" is not a valid one, yet the update case succeeds: checking for an offer does not
    // depend on the key, which matters only for the download.
    auto result = updater.check(UpdaterSettings{http.base() + "/check", std::chrono::milliseconds(5000), "k"});
    EXPECT_EQ(result.ok() ? "" : result.error(), c.failure);
    if (result.ok()) {
      // A successful result still has two meanings: an empty optional is no update, a filled one
      // is the offer.
      EXPECT_EQ(result.value().has_value(), c.offered);
      if (c.offered) {
        EXPECT_EQ(result.value()->url, "http://x/download");
      }
    }
  }
}

TEST(CurlUpdater, RefusesWhatIsNoHttpTransfer) {
  CurlUpdater updater("1.0.0");
  for (const char* url : {"ftp://127.0.0.1/check", "file:///etc/passwd", "not a url"}) {
    auto result = updater.check(UpdaterSettings{url, std::chrono::milliseconds(2000), "k"});
    EXPECT_FALSE(result.ok()) << url;
  }
  // A download that is no file, or with a key that is none, fails before
  // anything is verified.
  LoopbackHttp http({});
  const MinisignSigner signer;
  // The server was given no replies, so this path is answered with 404; the signature is genuine,
  // which leaves the status as the only cause of failure.
  const AvailableUpdate missing{"2", http.base() + "/nothing", signer.sign(kDownload)};
  const UpdaterSettings settings{"", std::chrono::milliseconds(2000), signer.public_key()};
  EXPECT_EQ(updater.download_and_verify(settings, missing).error(), "the download answered with status 404");
  EXPECT_EQ(updater.download_and_verify(UpdaterSettings{"", std::chrono::milliseconds(2000), "k"}, missing).error(),
            "the public key is not a minisign Ed25519 key");
  // Two calls but one request: the malformed key was refused before any transfer began.
  EXPECT_EQ(http.request_lines().size(), 1u);
}

}  // namespace
}  // namespace zarp::desktop::shell
