// Keys, variant names and identifier texts are read in place from the input
// where they need no decoding. These tests read the same texts through every
// kind of input (in memory, one-byte reads, 8 KiB reads with the text moved
// across a buffer boundary) and with escaped forms, which take the decoding
// way: the records and every error text must come out the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/project/asset.h"
#include "core/src/project/metadata.h"
#include "core/tests/json_test_support.h"

namespace zarp::json {
namespace {

using testing::ChunkSource;

constexpr std::string_view kAsset =
    R"({"rid":"f3f685be-8432-41dd-a2a8-544fefd0112f","properties":{"created":"2026-12-16T03:36:35.267229267Z",)"
    R"("creator":{"User":{"Id":"1929b3b4-7ecf-4259-8aa3-b754515f5a77"}},"name":"sample 0","kind":"measurement",)"
    R"("description":"Raw \"A\"","tags":["raw","2024"],"metadata":{"count":1000,"note":"checked","ok":true,)"
    R"("temperature":{"magnitude":20.5,"unit":"C"}}},"path":"run_0/sample_0.csv"})";

// The outcome of decoding `text` as T, read in memory, in one-byte reads, and
// in 8 KiB reads with `text` shifted by `shift` blanks.
template <class T>
std::vector<std::string> outcomes(const std::string& text, size_t shift) {
  auto show = [](const Result<T, Error>& r) {
    if (!r.ok()) return r.error().text();
    return encode_compact(r.value()).value();
  };
  std::vector<std::string> out;
  out.push_back(show(decode<T>(text)));
  ChunkSource bytes(text, 1);
  TextReader one(bytes);
  out.push_back(show(decode<T>(one)));
  const std::string shifted = std::string(shift, ' ') + text;
  ChunkSource blocks(shifted, TextReader::kBufferSize);
  TextReader big(blocks);
  out.push_back(show(decode<T>(big)));
  return out;
}

// Error positions move with the shift on the first line only; the texts
// here are on one line, so compare the message up to the position.
std::string message_of(const std::string& outcome) { return outcome.substr(0, outcome.find(" at line")); }

TEST(InPlaceReading, EveryInputGivesTheSameRecords) {
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const std::string escaped_keys =
      replaced(replaced(std::string(kAsset), R"("rid")", R"("\u0072id")"), R"("User")", R"("\u0055ser")");
  for (const std::string& one : {std::string(kAsset), escaped_keys}) {
    const std::string list = "[" + one + "," + one + "]";
    // Shifts that put keys, names and identifiers across the buffer's end.
    for (size_t shift : {size_t{0}, TextReader::kBufferSize - 3, TextReader::kBufferSize - 40,
                         TextReader::kBufferSize - 120, TextReader::kBufferSize - 200}) {
      auto got = outcomes<AssetList>(list, shift);
      auto plain = outcomes<AssetList>("[" + std::string(kAsset) + "," + std::string(kAsset) + "]", 0);
      for (const std::string& g : got) EXPECT_EQ(g, plain[0]) << "shift " << shift;
    }
  }
  auto decoded = decode<Asset>(kAsset);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->properties.metadata.size(), 4u);
  EXPECT_EQ(decoded->properties.description, "Raw \"A\"");
  EXPECT_EQ(decoded->path, "run_0/sample_0.csv");
}

TEST(InPlaceReading, ErrorsNameTheKeyOrVariantAsRead) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"magnitude":1,"unit":"C","extra":2})", "unknown field `extra`, expected `magnitude` or `unit`"},
      {R"({"magnitude":1,"unit":"C","\u00e9t\u00e9":2})",
       "unknown field `\xc3\xa9t\xc3\xa9`, expected `magnitude` or `unit`"},
      {R"({"magnitude":1,"magnitude":2,"unit":"C"})", "duplicate field `magnitude`"},
      {R"({"magnitude":1,"\u006dagnitude":2,"unit":"C"})", "duplicate field `magnitude`"},
  };
  for (const Case& c : cases) {
    for (size_t shift : {size_t{0}, TextReader::kBufferSize - 20}) {
      for (const std::string& got : outcomes<Quantity>(c.text, shift)) EXPECT_EQ(message_of(got), c.message) << c.text;
    }
  }
  const Case creators[] = {
      {R"({"Robot":null})", "unknown variant `Robot`, expected `User` or `Script`"},
      {R"({"R\u00f6bot":null})", "unknown variant `R\xc3\xb6" "bot`, expected `User` or `Script`"},
      {R"("Nobody")", "unknown variant `Nobody`, expected `User` or `Script`"},
  };
  for (const Case& c : creators) {
    for (size_t shift : {size_t{0}, TextReader::kBufferSize - 6}) {
      for (const std::string& got : outcomes<Creator>(c.text, shift)) EXPECT_EQ(message_of(got), c.message) << c.text;
    }
  }
}

TEST(InPlaceReading, MapKeysAreCopiedOutOfTheInput) {
  const std::string text = R"({"a":1,"b\u0062":"x","c":{"magnitude":2,"unit":"m"},"z":true})";
  for (size_t shift : {size_t{0}, TextReader::kBufferSize - 10}) {
    for (const std::string& got : outcomes<Metadata>(text, shift))
      EXPECT_EQ(got, R"({"a":1,"bb":"x","c":{"magnitude":2.0,"unit":"m"},"z":true})");
  }
}

// Lists of records reserve room from a guess at their length; the guess
// must neither lose nor repeat elements, and a short first element before
// long ones must not make the list take far more memory than its text.
TEST(ListGuess, ListsOfEveryShapeReadWhole) {
  auto quantity = [](size_t unit_length) {
    return R"({"magnitude":1,"unit":")" + std::string(unit_length, 'u') + R"("})";
  };
  const std::vector<std::vector<size_t>> shapes = {
      {}, {0}, {0, 0}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, {40, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {0, 100000, 100000}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}};
  for (const std::vector<size_t>& shape : shapes) {
    std::string text = "[";
    for (size_t length : shape) text += (text.size() > 1 ? ", " : "") + quantity(length);
    text += "]";
    auto list = decode<std::vector<Quantity>>(text);
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_EQ(list->size(), shape.size());
    for (size_t i = 0; i < shape.size(); ++i) EXPECT_EQ((*list)[i].unit.size(), shape[i]);
    for (const std::string& got : outcomes<std::vector<Quantity>>(text, 0)) EXPECT_EQ(got, encode_compact(*list).value());
  }
}

std::string repeated(std::string_view item, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) (out += i ? "," : "") += item;
  return out + "]";
}

// Every nested list sees the whole rest of the text ahead of it; a metadata
// list, nested lists included, holds little more than its text's size
// (short numbers, empty and short lists are the densest texts there are).
TEST(ListGuess, NestedListsTogetherReserveNoMoreThanTheText) {
  std::string deep = "0";
  for (int i = 0; i < 100; ++i) deep = "[" + deep + ",0]";
  const std::vector<std::string> texts = {
      repeated("[0,0]", 2000),
      repeated("[[0,0],[0,0],[0,0]]", 500),
      repeated(repeated("0", 50), 200),
      "[[0]," + repeated("0", 5000) + "]",
      "[" + repeated("0", 3) + "," + repeated(repeated("[]", 40), 100) + "]",
      deep,
  };
  for (const std::string& text : texts) {
    auto value = decode<MetadataValue>(text);
    ASSERT_TRUE(value.ok()) << value.error().text();
    ASSERT_NE(value->if_list(), nullptr);
    EXPECT_LE(value->if_list()->bytes_held(), text.size() + text.size() / 4 + 64) << text.substr(0, 40);
    EXPECT_EQ(encode_compact(*value).value(), text) << text.substr(0, 40);
  }
}

TEST(ListGuess, AShortFirstElementDoesNotReserveMuchMoreThanTheText) {
  // "{}" takes 3 bytes of text and a map far more in memory.
  const std::string text = R"([{}, {"k":")" + std::string(1000000, 'x') + R"("}])";
  auto list = decode<std::vector<Metadata>>(text);
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_LE(list->capacity() * sizeof(Metadata), 2 * text.size());
}

}  // namespace
}  // namespace zarp::json
