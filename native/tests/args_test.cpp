#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/args.hpp"

using lumra::Args;
using lumra::DecodeError;
using lumra::Json;

namespace {

// The decoding error text for one read, or "" when it decodes.
std::string error_of(const Json& args, const std::function<void(const Args&)>& read, bool bytes = false) {
  Args decoded("cmd", args, bytes);
  try {
    read(decoded);
    return "";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

struct Case {
  const char* name;
  const char* args;
  std::function<void(const Args&)> read;
  const char* error;  // "" when it decodes
};

}  // namespace

TEST(Args, EveryKindDecodesOrNamesTheMismatch) {
  const Case cases[] = {
      {"text", R"({"k":"a"})", [](const Args& a) { EXPECT_EQ(a.text("k"), "a"); }, ""},
      {"text missing", R"({})", [](const Args& a) { a.text("k"); },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {"text null is the wrong type", R"({"k":null})", [](const Args& a) { a.text("k"); },
       "invalid args `k` for command `cmd`: invalid type: null, expected a string"},
      {"text given a number", R"({"k":5})", [](const Args& a) { a.text("k"); },
       "invalid args `k` for command `cmd`: invalid type: integer `5`, expected a string"},
      {"boolean", R"({"k":true})", [](const Args& a) { EXPECT_TRUE(a.boolean("k")); }, ""},
      {"boolean given a string never quotes it", R"({"k":"secret"})", [](const Args& a) { a.boolean("k"); },
       "invalid args `k` for command `cmd`: invalid type: string, expected a boolean"},
      {"u16 top", R"({"k":65535})", [](const Args& a) { EXPECT_EQ(a.u16("k"), 65535); }, ""},
      {"u16 over", R"({"k":65536})", [](const Args& a) { a.u16("k"); },
       "invalid args `k` for command `cmd`: invalid value: integer `65536`, expected u16"},
      {"u32 zero", R"({"k":0})", [](const Args& a) { EXPECT_EQ(a.u32("k"), 0u); }, ""},
      {"u32 negative", R"({"k":-1})", [](const Args& a) { a.u32("k"); },
       "invalid args `k` for command `cmd`: invalid value: integer `-1`, expected u32"},
      {"u32 fraction", R"({"k":2.5})", [](const Args& a) { a.u32("k"); },
       "invalid args `k` for command `cmd`: invalid type: floating point `2.5`, expected u32"},
      {"u32 whole float", R"({"k":3.0})", [](const Args& a) { a.u32("k"); },
       "invalid args `k` for command `cmd`: invalid type: floating point `3.0`, expected u32"},
      {"u32 over", R"({"k":4294967296})", [](const Args& a) { a.u32("k"); },
       "invalid args `k` for command `cmd`: invalid value: integer `4294967296`, expected u32"},
      {"u64 top", R"({"k":18446744073709551615})",
       [](const Args& a) { EXPECT_EQ(a.u64("k"), 18446744073709551615ULL); }, ""},
      {"list of texts", R"({"k":["a","b"]})",
       [](const Args& a) { EXPECT_EQ(a.texts("k"), (std::vector<std::string>{"a", "b"})); }, ""},
      {"list with a number", R"({"k":["a",1]})", [](const Args& a) { a.texts("k"); },
       "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string"},
      {"list given a map", R"({"k":{}})", [](const Args& a) { a.texts("k"); },
       "invalid args `k` for command `cmd`: invalid type: map, expected a sequence"},
      {"text map", R"({"k":{"x":"1"}})", [](const Args& a) { EXPECT_EQ(a.text_map("k").at("x"), "1"); }, ""},
      {"text map with a boolean", R"({"k":{"x":false}})", [](const Args& a) { a.text_map("k"); },
       "invalid args `k` for command `cmd`: invalid type: boolean `false`, expected a string"},
      {"optional missing", R"({})", [](const Args& a) { EXPECT_FALSE(a.optional_text("k")); }, ""},
      {"optional null", R"({"k":null})", [](const Args& a) { EXPECT_FALSE(a.optional_texts("k")); }, ""},
      {"optional wrong", R"({"k":[1]})", [](const Args& a) { a.optional_texts("k"); },
       "invalid args `k` for command `cmd`: invalid type: integer `1`, expected a string"},
      {"extra members ignored", R"({"k":"a","other":[1,2]})", [](const Args& a) { EXPECT_EQ(a.text("k"), "a"); }, ""},
      {"non-object: keys are missing", R"([1,2])", [](const Args& a) { a.text("k"); },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {"non-object: optional not given", R"("x")", [](const Args& a) { EXPECT_FALSE(a.optional_text("k")); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(Json::parse(c.args), c.read), c.error);
  }
}

TEST(Args, FirstFailingKeyInDecodingOrderIsReported) {
  auto text = error_of(Json::parse(R"({"id":"a","cols":-1})"), [](const Args& a) {
    a.u32("id");
    a.u16("cols");
  });
  EXPECT_EQ(text, "invalid args `id` for command `cmd`: invalid type: string, expected u32");
}

TEST(Args, BytesPayloadHasItsOwnDetail) {
  auto text = error_of(Json(nullptr), [](const Args& a) { a.text("path"); }, true);
  EXPECT_EQ(text,
            "invalid args `path` for command `cmd`: command cmd expected a value for key path but the IPC call "
            "used a bytes payload");
}

TEST(Args, RecordUsesItsOwnReaderAndKeepsTheKey) {
  lumra::RecordReader<int> reader = [](const Json& v) -> std::expected<int, std::string> {
    if (!v.is_object()) return std::unexpected(lumra::mismatch(v, "struct Pair"));
    return static_cast<int>(v.size());
  };
  EXPECT_EQ(error_of(Json::parse(R"({"r":{"a":1,"b":2}})"),
                     [&](const Args& a) { EXPECT_EQ(a.record("r", reader), 2); }),
            "");
  EXPECT_EQ(error_of(Json::parse(R"({"r":"hunter2"})"), [&](const Args& a) { a.record("r", reader); }),
            "invalid args `r` for command `cmd`: invalid type: string, expected struct Pair");
}

TEST(Args, CompactOutputReplacesInvalidUtf8) {
  Json value = Json::object();
  value["b"] = std::string("a\xff");
  value["a"] = 1;
  EXPECT_EQ(lumra::compact(value), "{\"b\":\"a\xEF\xBF\xBD\",\"a\":1}");
}

// The writer copies plain runs itself; it must give exactly the library's text.
TEST(Args, CompactGivesTheLibrarysText) {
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
TEST(Args, CompactGivesTheLibrarysTextForMixedStrings) {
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
TEST(Args, PageTextCarriesALargeTextAsItself) {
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
TEST(Args, PageTextReadsBackForMixedTexts) {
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
