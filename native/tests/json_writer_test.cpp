#include "core/json_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using lumra::Json;

TEST(JsonWriter, CompactOutputReplacesInvalidUtf8) {
  Json value = Json::object();
  value["b"] = std::string("a\xff");
  value["a"] = 1;
  EXPECT_EQ(lumra::compact(value), "{\"b\":\"a\xEF\xBF\xBD\",\"a\":1}");
}

// The writer copies plain runs itself; it must give exactly the library's text.
TEST(JsonWriter, CompactGivesTheLibrarysText) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  std::vector<std::string> texts = {
      "", "plain", controls, "\x7f/\"\\ end", "caf\xC3\xA9", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
      "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xE2\x82\xAC", "lone \x80 continuation", "overlong \xC0\x80",
      "surrogate \xED\xA0\x80", "beyond \xF4\x90\x80\x80", "cut \xE2\x82", "cut at the end \xF0\x9F\x98",
      std::string("nul \0 inside", 12)};
  // A bad or a good sequence, and each kind of escape, at every place in and after a
  // run of plain bytes (plain runs are copied a word at a time).
  for (std::size_t at = 0; at < 18; ++at) {
    texts.push_back(std::string(at, 'a') + "\xff" + std::string(9, 'b'));
    texts.push_back(std::string(at, 'a') + "\xC3\xA9" + std::string(9, 'b'));
    texts.push_back(std::string(at, 'a') + "\xE2\x82");
    texts.push_back(std::string(at, 'a') + "\"\t\x01\x7f\xF0\x9F\x98\x80\\" + std::string(at, 'b'));
  }
  for (const auto& text : texts) {
    Json value = Json::object();
    value[text] = Json::array({text, 1.5, -0.0, 1e300, 18446744073709551615ULL, -7, true, nullptr,
                               Json::object(), Json::array(), Json{{"k", Json::array({text})}}});
    EXPECT_EQ(lumra::compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
    // A reply's text: every character beyond ASCII escaped, as the library's ensure_ascii writes it.
    std::string ascii = lumra::compact_ascii(value);
    EXPECT_EQ(ascii, value.dump(-1, ' ', true, Json::error_handler_t::replace)) << text;
    EXPECT_TRUE(std::all_of(ascii.begin(), ascii.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  }
}

// Strings made of escapes, characters of every length, invalid bytes and plain runs
// in a seeded random mix: the block writer must give the library's text for each.
TEST(JsonWriter, CompactGivesTheLibrarysTextForMixedStrings) {
  const char* pieces[] = {"a", "\"", "\\", "\t", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                          "\xff", "plain text of twenty"};
  std::mt19937 random(7);
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    for (int length = static_cast<int>(random() % 48); length > 0; --length) text += pieces[random() % std::size(pieces)];
    Json value = Json::array({text});
    ASSERT_EQ(lumra::compact(value), value.dump(-1, ' ', false, Json::error_handler_t::replace)) << text;
    ASSERT_EQ(lumra::compact_ascii(value), value.dump(-1, ' ', true, Json::error_handler_t::replace)) << text;
  }
}
