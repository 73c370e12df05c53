#include "core/page_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

using lumra::Json;

namespace {

// The page's reading of page_text, written from its description: JSON, or a raw text
// with a NUL in place of each of its characters beyond ASCII and NULs.
Json read_page_text(const std::string& text) {
  if (text.empty() || text[0] != '\x01') return Json::parse(text);
  const std::size_t end = text.rfind('\n');
  Json header = Json::parse(text.substr(end + 1));
  const std::string characters = header[2].get<std::string>();
  std::string body;
  std::size_t next = 0;
  for (char c : std::string_view(text).substr(1, end - 1)) {
    if (c != '\0') {
      body += c;
      continue;
    }
    const auto lead = static_cast<unsigned char>(characters.at(next));
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0x80 ? 2 : 1;
    body += characters.substr(next, length);
    next += length;
  }
  EXPECT_EQ(next, characters.size());
  if (header[1].is_null()) return body;
  Json rest = header[0];
  rest[header[1].get<std::string>()] = body;
  return rest;
}

bool all_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// A large text travels as itself and reads back exactly, with its object's order; what
// would not pay (small, dense beyond ASCII, invalid, no text) stays the JSON reply.
TEST(PageText, CarriesALargeTextAsItself) {
  const std::string plain(70000, 'x');
  using namespace std::string_literals;
  const std::string edges = "\0\xC3\xA9\xF0\x9F\x98\x80"s + plain + "\xE2\x82\xAC\0"s;
  Json file{{"content", edges}, {"binary", false}, {"size", 7}};
  Json two{{"short", plain.substr(0, 69000) + "\xC3\xA9"}, {"long", plain + "\t\"\\"}, {"n", 1}};
  for (const Json& value : {file, Json(edges), Json(plain), two}) {
    std::string text = lumra::page_text(value);
    EXPECT_EQ(text[0], '\x01');
    EXPECT_TRUE(all_ascii(text));
    EXPECT_EQ(read_page_text(text).dump(), value.dump());
  }
  std::string dense;
  while (dense.size() < 70000) dense += "\xE2\x82\xAC\xE2\x82\xAC plain";
  for (const Json& value : {Json{{"content", dense}}, Json{{"content", "small \xC3\xA9"}}, Json{{"content", plain + "\xff"}},
                            Json::array({plain})})
    EXPECT_EQ(lumra::page_text(value), lumra::compact_ascii(value));
}

// Seeded random texts of the raw form's size: characters of every length and NULs at
// every place in and across the blocks that are copied whole.
TEST(PageText, ReadsBackForMixedTexts) {
  using namespace std::string_literals;
  const std::string pieces[] = {"a", "plain text of twenty", "\t\"\\\n", "\0"s, "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "0123456789abcdef"};
  std::mt19937 random(11);
  for (int n = 0; n < 60; ++n) {
    std::string text;
    while (text.size() < 66000) {
      // Mostly plain runs: one piece in three beyond ASCII would be too dense to send raw.
      std::size_t piece = random() % 20 < 17 ? (random() % 2 ? 1 : 7) : random() % std::size(pieces);
      text += pieces[piece];
    }
    Json value = Json::array({text}).front();
    std::string page = lumra::page_text(value);
    ASSERT_EQ(page[0], '\x01');
    ASSERT_EQ(read_page_text(page).get<std::string>(), text);
  }
}
