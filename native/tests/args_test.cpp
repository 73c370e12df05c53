/*
 * Checks how typed reads from a command's JSON arguments succeed or fail, down to the exact error
 * text. `error_of` builds an `Args` for a command called "cmd", runs a small reader on it and
 * turns a thrown `DecodeError` into its text, or gives "" on success. The table test and the
 * single tests below all go through it. The command and the key are part of each error text, which
 * is why "cmd" recurs in the expectations.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/args.hpp"

using lumra::Args;
using lumra::DecodeError;
using lumra::Json;

namespace {

// The decoding error text for one read, or "" when it decodes.
std::string error_of(const Json& args, const std::function<void(const Args&)>& read, bool bytes = false) {
  // `bytes` says that the call carried raw bytes in place of JSON arguments, which changes the
  // detail given for a key that cannot be found.
  Args decoded("cmd", args, bytes);
  try {
    // A reader's own EXPECT does not throw, so a wrong value still gives "" here and is reported
    // by that EXPECT instead.
    read(decoded);
    return "";
  } catch (const DecodeError& e) {
    return e.what();
  }
}

// One row of the table: `args` is JSON text, parsed just before the run, and `read` makes the read
// and may check the value as well.
struct Case {
  const char* name;
  const char* args;
  std::function<void(const Args&)> read;
  const char* error;  // "" when it decodes
};

}  // namespace

// An integer outside the range is an "invalid value" and another kind of JSON value an "invalid
// type". For u16, 65535 passes and 65536 fails. 3.0 is refused for u32 although it is whole,
// because it was written as a floating point number. Numbers and booleans are quoted in the
// message, but the content of a string never is.
TEST(Args, EveryKindDecodesOrNamesTheMismatch) {
  // The optional readers treat a missing key and a null alike, as not given, but a value of the
  // wrong type is still an error. For a required text null is a wrong type, not a missing key. In
  // lists and maps the message describes the offending element, under the key of the whole
  // argument.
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
  // Both values are wrong, "a" for u32 and -1 for u16. The first read throws, so the second is not
  // reached and the order of the read calls decides which key is named.
  auto text = error_of(Json::parse(R"({"id":"a","cols":-1})"), [](const Args& a) {
    a.u32("id");
    a.u16("cols");
  });
  EXPECT_EQ(text, "invalid args `id` for command `cmd`: invalid type: string, expected u32");
}

TEST(Args, BytesPayloadHasItsOwnDetail) {
  // The JSON is null and the flag is set, so the missing key must be explained by the bytes
  // payload and not by the usual "missing required key" text.
  auto text = error_of(Json(nullptr), [](const Args& a) { a.text("path"); }, true);
  EXPECT_EQ(text,
            "invalid args `path` for command `cmd`: command cmd expected a value for key path but the IPC call "
            "used a bytes payload");
}

TEST(Args, RecordUsesItsOwnReaderAndKeepsTheKey) {
  // A reader returns its value or only the detail of the mismatch. `record` puts the command and
  // key in front of that detail, so a reader need not know where its value came from.
  lumra::RecordReader<int> reader = [](const Json& v) -> std::expected<int, std::string> {
    if (!v.is_object()) return std::unexpected(lumra::mismatch(v, "struct Pair"));
    // Counts the members, so {"a":1,"b":2} decodes to 2 and the check below shows that the
    // reader's own result is handed back.
    return static_cast<int>(v.size());
  };
  EXPECT_EQ(error_of(Json::parse(R"({"r":{"a":1,"b":2}})"),
                     [&](const Args& a) { EXPECT_EQ(a.record("r", reader), 2); }),
            "");
  // The expected text leaves out "hunter2": with a custom reader too, `mismatch` names the type of
  // a string without its content.
  EXPECT_EQ(error_of(Json::parse(R"({"r":"hunter2"})"), [&](const Args& a) { a.record("r", reader); }),
            "invalid args `r` for command `cmd`: invalid type: string, expected struct Pair");
}
