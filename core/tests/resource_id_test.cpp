/*
 * Checks the 16-byte identifier from its text forms through generation to ordering and hashing.
 * sample() and kText spell out the same value by hand, once as bytes and once as text, so writing
 * and parsing are each held against a fixed answer and not just against each other. The generation
 * tests collect many identifiers and look at them as a group: random bits must vary, values must
 * be distinct, and version 7 must increase even within one millisecond and across threads.
 */
#include "core/src/ids/resource_id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/tests/wait_until.h"

namespace zarp {
namespace {

constexpr std::string_view kText = "6fa459ea-ee8a-3ca4-894e-db77e160355e";

ResourceId sample() {
  return ResourceId{{0x6f, 0xa4, 0x59, 0xea, 0xee, 0x8a, 0x3c, 0xa4, 0x89, 0x4e, 0xdb, 0x77, 0xe1,
                     0x60, 0x35, 0x5e}};
}

// ---- text forms ------------------------------------------------------------

TEST(ResourceIdText, WrittenFormIsLowerCaseHyphenated) {
  EXPECT_EQ(to_string(sample()), kText);
  // Nil shows that a byte below 0x10 keeps its leading zero.
  EXPECT_EQ(to_string(ResourceId::nil()), "00000000-0000-0000-0000-000000000000");
  ResourceId ones;
  ones.bytes.fill(0xff);
  EXPECT_EQ(to_string(ones), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(ResourceIdText, DiagnosticFormWrapsWrittenForm) {
  std::string expected = "ResourceId(" + std::string(kText) + ")";
  EXPECT_EQ(debug_string(sample()), expected);
  std::ostringstream out;
  out << sample();
  EXPECT_EQ(out.str(), expected);
}

// The forms are hyphenated, plain digits, hyphenated in braces, and hyphenated after urn:uuid:.
// Any case holds for the digits only; the prefix in capitals is among the refused texts below.
TEST(ResourceIdParse, AcceptsAllFourFormsInAnyCase) {
  const char* forms[] = {
      "6fa459ea-ee8a-3ca4-894e-db77e160355e",
      "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
      "6fA459eA-Ee8a-3cA4-894E-dB77e160355E",
      "6fa459eaee8a3ca4894edb77e160355e",
      "6FA459EAEE8A3CA4894EDB77E160355E",
      "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
      "{6FA459EA-EE8A-3CA4-894E-DB77E160355E}",
      "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e",
      "urn:uuid:6FA459EA-EE8A-3CA4-894E-DB77E160355E",
  };
  for (const char* form : forms) {
    auto parsed = parse_resource_id(form);
    ASSERT_TRUE(parsed.ok()) << form << ": " << parsed.error();
    EXPECT_EQ(*parsed, sample()) << form;
    EXPECT_EQ(to_string(*parsed), kText) << form;
  }
}

TEST(ResourceIdParse, WrittenFormReadsBack) {
  for (int i = 0; i < 100; ++i) {
    for (ResourceId id : {ResourceId::new_v4(), ResourceId::new_v7()}) {
      auto parsed = parse_resource_id(to_string(id));
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(*parsed, id);
    }
  }
  EXPECT_EQ(parse_resource_id("00000000-0000-0000-0000-000000000000").value(), ResourceId::nil());
}

TEST(ResourceIdParse, ErrorTexts) {
  const std::string chars =
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
      "found ";
  // The text is a std::string and not a C string because one case has a zero byte in the middle,
  // which needs an explicit length.
  struct Case {
    std::string text;
    std::string reason;
  };
  // The cases also fix the order of the checks: a bad character is reported before a wrong number
  // of groups, and that before a wrong group length. Character positions count from 1, groups from
  // 0. The group count is the number of hyphens plus one, so "-" gives 2 and an empty wrapper
  // gives 1. A brace is removed only as part of a pair, which is why a lone one is reported as a
  // bad character.
  const Case cases[] = {
      // Digits only, but not 32 of them.
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"abc", "invalid length: expected length 32 for simple format, found 3"},
      {"6fa459eaee8a3ca4894edb77e160355", "invalid length: expected length 32 for simple format, found 31"},
      {"6fa459eaee8a3ca4894edb77e160355e0", "invalid length: expected length 32 for simple format, found 33"},

      // The first character that is neither digit nor hyphen, counted from 1
      // in the whole text, wrapper included.
      {"zz", chars + "`z` at 1"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355g", chars + "`g` at 36"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e ", chars + "` ` at 37"},
      {" 6fa459ea-ee8a-3ca4-894e-db77e160355e", chars + "` ` at 1"},
      {"6fa459ea_ee8a_3ca4_894e_db77e160355e", chars + "`_` at 9"},
      {"{6fa459ea-ee8a-3ca4-894e-db77e160355g}", chars + "`g` at 37"},
      {"urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355Z", chars + "`Z` at 45"},
      {"urn:uuid:{6fa459ea-ee8a-3ca4-894e-db77e160355e}", chars + "`{` at 10"},
      {"URN:UUID:6fa459ea-ee8a-3ca4-894e-db77e160355e", chars + "`U` at 1"},
      {"uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e", chars + "`u` at 1"},
      {"{6fa459ea-ee8a-3ca4-894e-db77e160355e", chars + "`{` at 1"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e}", chars + "`}` at 37"},
      {"{", chars + "`{` at 1"},
      {"6fa459ea-\xC3\xA9" "e8a-3ca4-894e-db77e160355e", chars + "`\xC3\xA9` at 10"},
      {"ab\xF0\x9F\x98\x80", chars + "`\xF0\x9F\x98\x80` at 3"},
      // Bytes that are not UTF-8 show as U+FFFD so the message stays text.
      {"ab\xFF", chars + "`\xEF\xBF\xBD` at 3"},
      {"ab\xC3", chars + "`\xEF\xBF\xBD` at 3"},
      {"ab\xED\xA0\x80", chars + "`\xEF\xBF\xBD` at 3"},
      {std::string("ab\0cd", 5), chars + std::string("`\0` at 3", 8)},

      // Hyphens present, but not four.
      {"-", "invalid group count: expected 5, found 2"},
      {"6fa459ea-ee8a-3ca4-894edb77e160355e", "invalid group count: expected 5, found 4"},
      {"6fa459ea-ee8a-3ca4-894e-db77-e160355e", "invalid group count: expected 5, found 6"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e-", "invalid group count: expected 5, found 6"},
      // The wrapped forms hold the hyphenated form only.
      {"{6fa459eaee8a3ca4894edb77e160355e}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:6fa459eaee8a3ca4894edb77e160355e", "invalid group count: expected 5, found 1"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},

      // Four hyphens, a group of the wrong length (the first such group).
      {"6fa459e-aee8a-3ca4-894e-db77e160355e", "invalid group length in group 0: expected 8, found 7"},
      {"6fa459ea-ee8-a3ca4-894e-db77e160355e", "invalid group length in group 1: expected 4, found 3"},
      {"6fa459ea-ee8a-3ca-4894e-db77e160355e", "invalid group length in group 2: expected 4, found 3"},
      {"6fa459ea-ee8a-3ca4-894-edb77e160355e", "invalid group length in group 3: expected 4, found 3"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355", "invalid group length in group 4: expected 12, found 11"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160355e0", "invalid group length in group 4: expected 12, found 13"},
      {"6fa459ea-ee8a-3ca4-894e-db77e160", "invalid group length in group 4: expected 12, found 8"},
      {"----", "invalid group length in group 0: expected 8, found 0"},
      {"{6fa459ea-ee8a-3ca4-894e-db77e16035}", "invalid group length in group 4: expected 12, found 10"},
      {"urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355", "invalid group length in group 4: expected 12, found 11"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_resource_id(c.text);
    ASSERT_FALSE(parsed.ok()) << "accepted: " << c.text;
    EXPECT_EQ(parsed.error(), "UUID parsing failed: " + c.reason) << "text: " << c.text;
  }
}

// ---- generation ------------------------------------------------------------

// Every bit from `first_byte` on that is not fixed must take both values over
// many identifiers: catches bytes left zero or copied. Besides the version
// and variant fields, `also_fixed` names one more bit as (byte, bit).
void expect_free_bits_vary(const std::vector<ResourceId>& ids, int first_byte,
                           std::pair<int, int> also_fixed = {-1, -1}) {
  for (int byte = first_byte; byte < 16; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      // The version takes the top four bits of byte 6 and the variant the top two of byte 8, which
      // leaves 122 free bits in version 4. The default (-1, -1) matches no position.
      bool fixed = (byte == 6 && bit >= 4) || (byte == 8 && bit >= 6) ||
                   std::pair(byte, bit) == also_fixed;
      if (fixed) continue;
      // A count of 0 or of ids.size() means the bit never changed, so the list needs at least two
      // identifiers. With 64 of them, a truly random bit looks stuck with a chance of only 2 in
      // 2^64.
      int ones = 0;
      for (const ResourceId& id : ids) ones += (id.bytes[byte] >> bit) & 1;
      EXPECT_TRUE(ones > 0 && ones < static_cast<int>(ids.size()))
          << "byte " << byte << " bit " << bit << " never changes";
    }
  }
}

TEST(ResourceIdNew, V4IsRandomVersion4) {
  std::vector<ResourceId> ids;
  std::set<ResourceId> distinct;
  for (int i = 0; i < 512; ++i) {
    ResourceId id = ResourceId::new_v4();
    std::string text = to_string(id);
    // The 13th hexadecimal digit is the version, the 17th holds the variant.
    EXPECT_EQ(text[14], '4') << text;
    // Index 19 is the digit after the third hyphen. Its top two bits are fixed at 10, which leaves
    // 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(id.version(), 4);
    ids.push_back(id);
    distinct.insert(id);
  }
  // With 122 random bits, a repeat among 512 identifiers is so unlikely that one points to a
  // broken generator.
  EXPECT_EQ(distinct.size(), ids.size());
  expect_free_bits_vary(ids, 0);
}

// Reads the first six bytes as one big-endian 48-bit number: if the last two are 0x01 and 0x02 and
// the rest zero, the result is 258.
uint64_t timestamp_of(const ResourceId& id) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | id.bytes[i];
  return ms;
}

uint64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(ResourceIdNew, V7CarriesUnixMillisAndRandomBits) {
  // Waiting for the next millisecond before each call puts every identifier
  // in a millisecond of its own, where its 74 bits after the timestamp are
  // fresh random bits.
  std::vector<ResourceId> ids;
  for (int i = 0; i < 64; ++i) {
    const uint64_t last = now_millis();
    zarp::testing::wait_until([&] { return now_millis() > last; });
    // Read again after the wait, so that before and after enclose the call closely; the timestamp
    // may equal either of them.
    uint64_t before = now_millis();
    ResourceId id = ResourceId::new_v7();
    uint64_t after = now_millis();
    std::string text = to_string(id);
    EXPECT_EQ(text[14], '7') << text;
    EXPECT_NE(std::string_view("89ab").find(text[19]), std::string_view::npos) << text;
    EXPECT_EQ(id.version(), 7);
    EXPECT_GE(timestamp_of(id), before);
    EXPECT_LE(timestamp_of(id), after);
    ids.push_back(id);
  }
  // The top random bit starts clear in each millisecond to leave room for
  // stepping, so it is not expected to vary.
  expect_free_bits_vary(ids, 6, {6, 3});
}

TEST(ResourceIdNew, V7IsStrictlyIncreasingInOneThread) {
  // Many calls fall in one millisecond, so this exercises the stepping.
  ResourceId previous = ResourceId::new_v7();
  for (int i = 0; i < 100000; ++i) {
    ResourceId next = ResourceId::new_v7();
    // Fatal on purpose: the loop stops at the first pair out of order instead of reporting up to
    // 100000 of them.
    ASSERT_LT(previous, next) << previous << " then " << next;
    previous = next;
  }
}

TEST(ResourceIdNew, V7IsOrderedAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  // Sized before the threads start, so the outer vector never moves. Each thread appends only to
  // its own inner vector, and therefore no lock is needed.
  std::vector<std::vector<ResourceId>> made(kThreads);
  // Made before any thread exists, as end is made after all have finished, so every identifier
  // from the threads must lie strictly between the two.
  ResourceId start = ResourceId::new_v7();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(ResourceId::new_v7());
    });
  }
  // Joining comes before any read of made, which the threads are still filling until then.
  for (std::thread& th : threads) th.join();
  ResourceId end = ResourceId::new_v7();

  std::set<ResourceId> all;
  for (const auto& ids : made) {
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_LT(start, ids[i]);
      ASSERT_LT(ids[i], end);
      if (i > 0) {
        ASSERT_LT(ids[i - 1], ids[i]);
      }
      all.insert(ids[i]);
    }
  }
  // Order was checked only within each thread; this finds duplicates between threads, expecting 8
  // * 20000 = 160000 distinct values.
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

// ---- value semantics -------------------------------------------------------

TEST(ResourceIdValue, OrdersByBytesFromTheFirst) {
  // low differs from nil only in its last byte and high only in its first. A comparison starting
  // at the last byte would put low above high, and one with signed bytes would put 0xff below
  // zero.
  ResourceId low = ResourceId::nil();
  low.bytes[15] = 0xff;
  ResourceId high = ResourceId::nil();
  high.bytes[0] = 0x01;
  EXPECT_LT(ResourceId::nil(), low);
  EXPECT_LT(low, high);
  // Neighbouring values in text order: the first bytes are 0x0f and 0x10, which would compare the
  // other way round if their two digits were swapped.
  EXPECT_LT(parse_resource_id("0fffffff-ffff-ffff-ffff-ffffffffffff").value(),
            parse_resource_id("10000000-0000-0000-0000-000000000000").value());
  EXPECT_TRUE(ResourceId::nil().is_nil());
  EXPECT_FALSE(low.is_nil());
}

TEST(ResourceIdValue, ServesAsHashKey) {
  std::unordered_set<ResourceId> set;
  set.insert(sample());
  // The same identifier however it was written.
  EXPECT_TRUE(set.contains(parse_resource_id("{6FA459EA-EE8A-3CA4-894E-DB77E160355E}").value()));
  EXPECT_FALSE(set.contains(ResourceId::nil()));
  // Identifiers that differ in one byte anywhere hash apart.
  std::unordered_set<size_t> hashes;
  // Sixteen variants and the sample itself must give 17 hashes. A hash that just combined the two
  // halves with XOR would fail: flipping the same bit in byte 0 or in byte 8 would give one value,
  // leaving only 9.
  for (int byte = 0; byte < 16; ++byte) {
    ResourceId id = sample();
    id.bytes[byte] ^= 1;
    hashes.insert(std::hash<ResourceId>{}(id));
  }
  hashes.insert(std::hash<ResourceId>{}(sample()));
  EXPECT_EQ(hashes.size(), 17u);
}

}  // namespace
}  // namespace zarp
