// The full-text searches and the analyzer's match rule, on the two-project
// fixture.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "desktop/resource_db/src/server/store/search.h"
#include "desktop/resource_db/src/server/store/tokenizer.h"
#include "desktop/resource_db/tests/records_fixture.h"

namespace zarp::resource_db {
namespace {

class SearchTest : public RecordsTest {
 protected:
  // The fixture's keys of `ids`, in order.
  std::string keys_of(const std::vector<ResourceId>& ids) const {
    std::string out;
    for (const ResourceId& id : ids) {
      std::string key = "?";
      for (const auto& [k, rid] : rids_)
        if (rid == id) key = k;
      out += (out.empty() ? "" : " ") + key;
    }
    return out;
  }
};

void expect_best_first(const std::vector<ResourceId>& ids, const std::vector<double>& scores,
                       const std::string& what) {
  ASSERT_EQ(ids.size(), scores.size()) << what;
  for (size_t i = 0; i < scores.size(); ++i) {
    EXPECT_GT(scores[i], 0) << what;
    if (i > 0) {
      EXPECT_LE(scores[i], scores[i - 1]) << what;
    }
  }
}

TEST_F(SearchTest, FindsContainersAndAssetsByTheirFieldsBestFirst) {
  struct Case {
    std::string text;
    std::optional<std::string> project;
    std::string containers, assets;  // fixture keys, in order
  };
  const std::vector<Case> cases = {
      {"Spectrum", "/p", "", "spectrum"},
      {"Spectrum", "/q", "", "far"},
      {"noir", "/p", "a/b", "noir"},
      {"galaxies", std::nullopt, "a", ""},
      {"GALAXIES", "/p", "a", ""},        // capitals
      {"gal\xC3\xA1xies", "/p", "a", ""},  // an accent
      {"galaxy", "/p", "a", ""},           // another form of the word
      {"alax", "/p", "a", ""},             // a part of a word
      {"CAF\xC3\x89", "/p", "a/b", ""},
      {"hubble", "/p", "a", ""},  // metadata
      {"42", "/p", "a/b", ""},
      {"raw", "/p", "", "spectrum"},  // tags
      {"spectrum raw", "/p", "", ""},  // in two fields of one record, not in one field
      {"O'Brien's", "/p", "a/b", ""},
      {"\"quoted\"", "/p", "", "noir"},
      {"C:\\dir\\", "/p", "", "noir"},
      {"OR NEAR(", "/p", "", "noir"},
      {"*star*", "/p", "", "noir"},
      {"spectrum OR noir", "/p", "", ""},  // OR is a word, not an operator
      {"name:noir", "/p", "", ""},         // nor is a column filter
      {"noir AND", "/p", "", ""},
      {"^noir", "/p", "a/b", "noir"},
      {"\\", "/p", "", ""},
      {"", "/p", "", ""},
      {" ,; ", std::nullopt, "", ""},
      {"zeta", "/p", "", "zeta"},  // assets are found by path; containers never are
      {"twin", "/q", "", "twin1 twin2"},  // equal scores: the records' order
      {"spectrum", "/nowhere", "", ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.text + " in " + c.project.value_or("every project");
    auto found = find_resources(*db_, c.text, c.project);
    ASSERT_TRUE(found.ok()) << what << ": " << describe(found.error());
    EXPECT_EQ(keys_of(found->containers), c.containers) << what;
    EXPECT_EQ(keys_of(found->assets), c.assets) << what;
    expect_best_first(found->containers, found->container_scores, what);
    expect_best_first(found->assets, found->asset_scores, what);
    auto assets = find_asset_resources(*db_, c.text, c.project);
    ASSERT_TRUE(assets.ok()) << what;
    EXPECT_EQ(assets->assets, found->assets) << what;
    EXPECT_EQ(assets->scores, found->asset_scores) << what;
  }
}

// One search costs at most a bounded number of words: repeats count once,
// words past the bound are ignored, a one-letter word is a whole word. A
// search of thousands of words answers, and the next is served.
TEST_F(SearchTest, TheWorkOfOneSearchIsBounded) {
  const std::vector<std::string> greek = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",  "eta",
                                          "theta", "iota",  "kappa", "lambda", "mu",     "nu",    "xi",
                                          "omicron", "pi",  "rho"};
  std::string all;
  for (const std::string& w : greek) all += (all.empty() ? "" : " ") + w;
  asset("letters", "a", 40, "Letters", std::nullopt, all, {}, {}, "letters.txt");
  std::string first16, letters;
  for (size_t i = 0; i < kMaxSearchWords; ++i) first16 += greek[i] + " ";
  for (int i = 0; i < 5000; ++i) letters += std::string(1, static_cast<char>('a' + i % 26)) + " ";
  struct Case {
    std::string text, assets;
  };
  const std::vector<Case> cases = {
      {"a", "noir"},                     // the word "a" alone, not every word with an a
      {"noir noir noir", "noir"},
      {first16 + "nowhere", "letters"},  // the 17th word is ignored
      {"nowhere " + first16, ""},
      {letters, ""},
  };
  for (const Case& c : cases) {
    auto found = find_asset_resources(*db_, c.text, "/p");
    ASSERT_TRUE(found.ok()) << c.text.substr(0, 40) << ": " << describe(found.error());
    EXPECT_EQ(keys_of(found->assets), c.assets) << c.text.substr(0, 40);
  }
  EXPECT_EQ(find_asset_resources(*db_, "noir noir", "/p").value(), find_asset_resources(*db_, "noir", "/p").value());
  EXPECT_EQ(keys_of(find_resources(*db_, "noir", "/p").value().assets), "noir") << "the next search is served";
}

// A part of digits is found in every run of digits that holds it, wherever
// it stands there, and counts once per run that holds it, as a part of
// letters counts once per word: runs that hold it once or over and over
// again score alike.
TEST_F(SearchTest, APartOfDigitsCountsOncePerRunThatHoldsIt) {
  asset("repeats", "q", 40, "171717 x", std::nullopt, std::nullopt, {}, {}, "r1");
  asset("once", "q", 41, "2017 x", std::nullopt, std::nullopt, {}, {}, "r2");
  const std::string long_run = "1234567890123456789012345";
  asset("long", "q", 42, long_run, std::nullopt, std::nullopt, {}, {}, "r3");
  struct Case {
    std::string text, assets;
  };
  const std::vector<Case> cases = {
      {"17", "repeats once"}, {"1717", "repeats"}, {"71", "repeats"},  {"201", "once"},
      {"717", "repeats"},     {"2017", "once"},    {"7", ""},           {"x 20", "once"},
      {"345", "long"},        {"12345", "long"},   {"01712", ""},       {"2345678901234567890123", "long"},
      {"4567890123456789012340", ""},
  };
  for (const Case& c : cases) {
    auto found = find_asset_resources(*db_, c.text, "/q");
    ASSERT_TRUE(found.ok()) << c.text << ": " << describe(found.error());
    EXPECT_EQ(keys_of(found->assets), c.assets) << c.text;
  }
  const auto both = find_asset_resources(*db_, "17", "/q").value();
  ASSERT_EQ(both.scores.size(), 2u);
  EXPECT_EQ(both.scores[0], both.scores[1]);
}

TEST_F(SearchTest, AllProjectsAreSearchedWithoutAProject) {
  auto found = find_asset_resources(*db_, "spectrum", std::nullopt).value();
  // Both hold the word in the same name and path: equal scores, in the
  // records' order.
  EXPECT_EQ(keys_of(found.assets), "spectrum far");
  EXPECT_EQ(found.scores.at(0), found.scores.at(1));
  expect_best_first(found.assets, found.scores, "spectrum");

  EXPECT_EQ(find_resources(*db_, "spectrum", "/nowhere").value(), SearchResult{});
  EXPECT_EQ(find_asset_resources(*db_, "spectrum", "/nowhere").value(), AssetSearchResult{});
  EXPECT_EQ(find_resources(*db_, "spectrum", "/p\xFF").error().message, json::kPathNotUtf8);
}

TEST_F(SearchTest, TheRepliesCarryTheResultOrTheError) {
  auto [reply, answer] = platform::reply_channel<Result<SearchResult, DbError>>();
  search_resources(*db_, "noir", "/p", reply);
  EXPECT_EQ(keys_of(answer.recv().take_checked().value().containers), "a/b");
  auto [asset_reply, asset_answer] = platform::reply_channel<Result<AssetSearchResult, DbError>>();
  exec("DROP TABLE asset_search");
  search_asset_resources(*db_, "noir", std::nullopt, asset_reply);
  EXPECT_EQ(asset_answer.recv().take_checked().error().message, "no such table: asset_search");
}

TEST_F(StoreTest, AFieldMatchesWhenEveryWordOfTheSearchIsAPartOfOneOfItsWords) {
  exec("CREATE VIRTUAL TABLE probe USING fts5(x, tokenize = 'properties_analyzer probe')");
  struct Case {
    std::string field, search;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"Galaxies far away", "galaxies", true},
      {"Galaxies far away", "galaxy", true},         // stemmed alike
      {"Galaxies far away", "alax", true},           // a part of a word
      {"Galaxies far away", "away GALAXIES", true},  // every word, in any order
      {"Galaxies far away", "galaxies near", false},
      {"Galaxies far away", "faraway", false},  // within one word
      {"Caf\xC3\xA9", "cafe", true},
      {"Cafe", "CAF\xC3\x89", true},
      {"Stra\xC3\x9F" "e", "strasse", true},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0", true},  // Москва, москва
      {"\xCE\x91\xCE\x9B\xCE\xA6\xCE\x91", "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1", true},                              // ΑΛΦΑ, αλφα
      {"\xD4\xB5\xD6\x80\xD6\x87\xD5\xA1\xD5\xB6", "\xD5\xA5\xD6\x80\xD6\x87", true},                              // Երևան, երև
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},                                                       // ÉTÉ, été
      // Decomposed accents (NFD) and composed ones (NFC) find each other.
      {"Re\xCC\x81sume\xCC\x81_menu.csv", "resume", true},
      {"Re\xCC\x81sume\xCC\x81_menu.csv", "r\xC3\xA9sum\xC3\xA9", true},
      {"R\xC3\xA9sum\xC3\xA9", "re\xCC\x81sume\xCC\x81", true},
      {"\xD0\x95\xCC\x88\xD0\xBB\xD0\xBA\xD0\xB0", "\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0", true},  // Ёлка decomposed, ёлка
      {"run42b", "42", true},
      {"running", "runs", true},
      {"anything", "", false},
      {"anything", "\"*()", false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM probe");
    auto insert = db_->query("INSERT INTO probe (x) VALUES ($x)").value();
    insert.bind_text("x", c.field);
    insert.run().value();
    const std::string expression = search_words(c.search).empty()
                                       ? std::string()
                                       : word_groups(db_->vocabularies().of("probe"), search_words(c.search)).expression;
    int hits = 0;
    if (!expression.empty()) {
      auto query = db_->query("SELECT count(*) FROM probe WHERE probe MATCH $q").value();
      query.bind_text("q", expression);
      ASSERT_TRUE(query.step().value());
      hits = static_cast<int>(query.column_int(0));
    }
    EXPECT_EQ(hits == 1, c.matches) << c.field << " / " << c.search;
  }
}

// Many more different words than an index keeps at hand, each given again
// after others have taken its place, and the same words given to a second
// index: each index's vocabulary holds every word it was given, and a
// search finds each word's own record.
TEST_F(StoreTest, EveryIndexFindsEveryWordItWasGivenHoweverManyCameBetween) {
  exec("CREATE VIRTUAL TABLE probe USING fts5(x, tokenize = 'properties_analyzer probe');"
       "CREATE VIRTUAL TABLE other USING fts5(x, tokenize = 'properties_analyzer other')");
  constexpr int kWords = 5000;  // more than the 4,096 an index keeps at hand
  // A word of letters only (a digit would split it), half of them with an
  // ending that the stemmer takes away.
  const auto word = [](int i) {
    std::string w = "q";
    for (int n = i; n > 0 || w.size() == 1; n /= 26) w += static_cast<char>('a' + n % 26);
    return i % 2 ? w + "ing" : w;
  };
  for (const char* table : {"probe", "other"}) {
    auto transaction = Transaction::begin(*db_).value();
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < kWords; ++i) {
        auto insert = db_->query("INSERT INTO " + std::string(table) + " (rowid, x) VALUES ($id, $x)").value();
        insert.bind_int("id", round * kWords + i + 1);
        insert.bind_text("x", "common " + word(i) + " common");
        insert.run().value();
      }
    transaction.commit().value();
  }
  for (const char* table : {"probe", "other"}) {
    const Vocabulary& vocabulary = db_->vocabularies().of(table);
    for (int i = 0; i < kWords; ++i) {
      const std::vector<std::string> words = search_words(word(i));
      ASSERT_EQ(words.size(), 1u) << word(i);
      ASSERT_TRUE(vocabulary.has(words[0])) << table << ": " << word(i);
      if (i % 8) continue;
      auto query =
          db_->query("SELECT rowid FROM " + std::string(table) + " WHERE " + table + " MATCH $q").value();
      query.bind_text("q", word_groups(vocabulary, words).expression);
      // Its two records, beside those of the longer words that hold it.
      std::set<std::int64_t> hits;
      while (query.step().value()) hits.insert(query.column_int(0));
      EXPECT_TRUE(hits.contains(i + 1) && hits.contains(kWords + i + 1)) << table << ": " << word(i);
    }
  }
}

}  // namespace
}  // namespace zarp::resource_db
