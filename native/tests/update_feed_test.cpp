/*
 * These table-driven checks follow an update from the feed address to the chosen download: a base
 * becomes a feed URL, placeholders in it are filled, the URL decides whether a client can be
 * built, and a manifest yields one platform entry. Small helpers fold each result into a single
 * string, with faults behind "error: ", so a row can expect a value or a fault in the same column.
 * The expected texts pin exact escaping and wording. Rows that name linux, x86_64 and appimage
 * hold only on a build for that target.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/semver.hpp"
#include "updates/client.hpp"
#include "updates/release.hpp"
#include "updates/url.hpp"
#include "updates/version.hpp"

using lumra::Json;
using namespace lumra::updates;

namespace {

// The number after "build." in the prerelease is what feed_url turns into the query `?build=35`,
// so changing this version also changes the expected tails below.
const lumra::platform::SemVer current = *lumra::platform::parse_semver("0.1.0-build.35");

std::string url_outcome(std::string_view text) {
  auto url = parse_url(text);
  return url ? url->text : "error: " + url.error();
}

TEST(UpdateUrl, ParsesAbsoluteUrlsAndEncodesWhatIsUnsafe) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"https://h.example/a/{{b}}/c d?x={{y}}#f", "https://h.example/a/%7B%7Bb%7D%7D/c%20d?x={{y}}#f"},
      {"HTTPS://H.Example:443", "https://h.example/"},
      {"https://h:8443/p", "https://h:8443/p"},
      {"https://h/\xc3\xa9", "https://h/%C3%A9"},
      {"  https://h/a\tb\n ", "https://h/ab"},
      {"https://user:pw@h/", "https://user:pw@h/"},
      {"https://[::1]:9/x", "https://[::1]:9/x"},
      {"https:h/x", "https://h/x"},
      {"file:///tmp/x", "file:///tmp/x"},
      {"/api/updates", "error: relative URL without a base"},
      {"", "error: relative URL without a base"},
      {"1https://h/", "error: relative URL without a base"},
      {"https:///x", "https://x/"},
      {"https://:8443/x", "error: empty host"},
      {"https://", "error: empty host"},
      {"https://h:99999/", "error: invalid port number"},
      {"https://h:8x/", "error: invalid port number"},
      {"https://a b/", "error: invalid domain character"},
      {"https://[zz]/", "error: invalid IPv6 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_outcome(c.text), c.expected) << c.text;
}

TEST(UpdateUrl, TheFeedUrlIsMadeFromTheBase) {
  // The placeholders are in the path, so parsing escapes their braces. The two fault rows show
  // bare braces instead, because the message quotes the joined text that failed to parse.
  const std::string tail = "/api/updates/lumra-ide/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?build=35";
  struct Case {
    const char* base;
    std::string expected;
  } cases[] = {
      {"https://feed.example", "https://feed.example" + tail},
      {"https://feed.example///", "https://feed.example" + tail},
      {"https://feed.example/mirror/", "https://feed.example/mirror" + tail},
      {"http://feed.example", "http://feed.example" + tail},
      {"", "error: bad update URL /api/updates/lumra-ide/{{target}}/{{arch}}/{{current_version}}?build=35: "
           "relative URL without a base"},
      {"https://:8443", "error: bad update URL https://:8443/api/updates/lumra-ide/{{target}}/{{arch}}/"
                        "{{current_version}}?build=35: empty host"},
  };
  for (const auto& c : cases) {
    auto url = feed_url(c.base, "lumra-ide", current);
    EXPECT_EQ(url ? url->text : "error: " + url.error(), c.expected) << c.base;
  }
  // Version 1.0.0 has no build number, so the URL ends after the path with no empty `?build=`
  // behind it.
  auto without_build = feed_url("https://f", "lumra-ide", *lumra::platform::parse_semver("1.0.0"));
  EXPECT_EQ(without_build->text, "https://f/api/updates/lumra-ide/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D");
}

// A parsed feed URL carries the escaped form `%7B%7Btarget%7D%7D`, while text that was never
// parsed still has `{{target}}`. Both must be replaced, or one kind of endpoint would be requested
// with its placeholders still in it.
TEST(UpdateUrl, PlaceholdersAreFilledInBothForms) {
  auto url = feed_url("https://feed.example", "lumra-ide", current);
  EXPECT_EQ(fill_placeholders(url->text, current.text()),
            "https://feed.example/api/updates/lumra-ide/linux/x86_64/0.1.0-build.35?build=35");
  // The version is escaped as it is put in: "+" becomes %2B and the two bytes of the accented
  // letter become %C3%A9, in the same way for both placeholder forms.
  EXPECT_EQ(fill_placeholders("https://h/{{target}}-{{bundle_type}}/%7B%7Bcurrent_version%7D%7D/{{current_version}}",
                              "1.0.0+b\xc3\xa9"),
            "https://h/linux-appimage/1.0.0%2Bb%C3%A9/1.0.0%2Bb%C3%A9");
}

TEST(UpdateUrl, TheBaseIsTheEnvironmentsWhenUsable) {
  ::unsetenv("LUMRA_UPDATES_URL");
  // Without the variable the built-in address is used.
  EXPECT_EQ(feed_base(), "https://updates.lumra.dev");
  ::setenv("LUMRA_UPDATES_URL", "", 1);
  // An empty value counts as set and is passed through unchanged. The update loop tests rely on
  // this to make a check fail while its URL is being built.
  EXPECT_EQ(feed_base(), "");
  ::setenv("LUMRA_UPDATES_URL", "https://mirror\xff", 1);
  // The byte 0xFF never occurs in UTF-8, so this value is not usable text and the built-in address
  // is used instead.
  EXPECT_EQ(feed_base(), "https://updates.lumra.dev");
  ::unsetenv("LUMRA_UPDATES_URL");
}

TEST(UpdateUrl, OnlyAnHttpsEndpointMakesAClient) {
  // parse_url accepts plain http, so the refusal comes from Client::build, and a caller must be
  // ready for an error even with a well-formed URL.
  auto refused = Client::build(*parse_url("http://feed.example/x"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_TRUE(Client::build(*parse_url("https://feed.example/x"), {}));
}

// Semantic versioning leaves build metadata out of precedence, but here 0.2.0+a and 0.2.0+b count
// as different releases. Leading "v" letters are removed before the comparison, however many there
// are.
TEST(UpdateVersion, EqualityIncludesBuildMetadata) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"0.1.0-build.35", "0.1.0-build.35", true},
      {"v0.1.0-build.35", "vv0.1.0-build.35", true},
      {"0.1.0-build.35+x", "0.1.0-build.35", false},
      {"0.2.0+a", "0.2.0+b", false},
      {"0.2.0+a", "0.2.0+a", true},
      {"0.1.0", "0.1.0-build.35", false},
      {"0.1.0-build.35", "0.1.0-build.36", false},
      {"1.0.0", "1.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_version(*parse_release_version(c.a), *parse_release_version(c.b)), c.same) << c.a << " " << c.b;
  // All three numbers are required, so "0.1" is refused and not filled up to 0.1.0.
  EXPECT_FALSE(parse_release_version("0.1"));
  EXPECT_EQ(parse_release_version("vvv1.2.3-rc.1+7")->text(), "1.2.3-rc.1+7");
}

// Runs both steps a manifest goes through and stops at the first fault. The version comes from the
// release, the URL and signature from the picked entry, so the string shows which entry won.
std::string chosen(const Json& manifest) {
  auto release = read_release(manifest);
  if (!release) return "error: " + release.error();
  auto entry = platform_entry(*release);
  if (!entry) return "error: " + entry.error();
  return release->version.text() + " " + entry->url.text + " " + entry->signature;
}

TEST(UpdateManifest, ReadsBothFormsAndNamesEveryFault) {
  // The two entries differ in both URL and signature, so a result that mixed fields from both
  // would not match any row.
  Json entry = {{"url", "https://dl.example/a"}, {"signature", "S"}};
  Json other = {{"url", "https://dl.example/b"}, {"signature", "T"}};
  // The fault lists both keys in the order they are tried, the one with the package type first.
  const std::string none =
      "error: None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
      "response `platforms` object";
  // A `platforms` object decides the form: once it is there, the flat fields are ignored even when
  // malformed, as with the number 5 for `url`, and an empty object is a fault with no return to
  // the flat form. A null `platforms` counts as absent. Keys are matched by case, so
  // "Linux-x86_64" is not found. `name` may stand in for `version`, and a null signature is
  // treated like a missing one.
  struct Case {
    const char* name;
    Json manifest;
    std::string expected;
  } cases[] = {
      {"keyed, most specific key first",
       {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", other}, {"linux-x86_64-appimage", entry}}}},
       "0.2.0 https://dl.example/a S"},
      {"keyed, plain key", {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", other}}}},
       "0.2.0 https://dl.example/b T"},
      {"keyed ignores the flat fields",
       {{"version", "0.2.0"}, {"url", 5}, {"platforms", {{"linux-x86_64", other}, {"windows-x86_64", entry}}}},
       "0.2.0 https://dl.example/b T"},
      {"keyed, neither key", {{"version", "0.1.0-build.35"}, {"platforms", {{"Linux-x86_64", entry}}}}, none},
      {"keyed, empty", {{"version", "0.2.0"}, {"platforms", Json::object()}}, none},
      {"flat", {{"version", "v0.2.0"}, {"url", "https://dl.example/a"}, {"signature", "S"}, {"platforms", nullptr}},
       "0.2.0 https://dl.example/a S"},
      {"name stands for version", {{"name", "0.3.0"}, {"url", "https://dl.example/a"}, {"signature", "S"}},
       "0.3.0 https://dl.example/a S"},
      {"unknown keys, notes and a valid date",
       {{"version", "0.2.0"}, {"notes", nullptr}, {"pub_date", "2024-02-29T23:59:60.5+05:30"}, {"extra", 1},
        {"url", "https://dl.example/a"}, {"signature", "S"}},
       "0.2.0 https://dl.example/a S"},
      {"flat without url", {{"version", "0.2.0"}, {"signature", "S"}},
       "error: the `url` field was not set on the updater response"},
      {"flat without signature", {{"version", "0.2.0"}, {"url", "https://dl.example/a"}, {"signature", nullptr}},
       "error: the `signature` field was not set on the updater response"},
      {"no version", {{"url", "https://dl.example/a"}, {"signature", "S"}}, "error: missing field `version`"},
      {"version not semantic", {{"version", "1.2"}, {"url", "https://dl.example/a"}, {"signature", "S"}},
       "error: invalid value for `version`: \"1.2\" is not a semantic version"},
      {"version not a string", {{"version", 3}, {"url", "https://dl.example/a"}, {"signature", "S"}},
       "error: invalid type: integer `3`, expected a string for `version`"},
      {"notes not a string", {{"version", "0.2.0"}, {"notes", true}, {"url", "https://dl.example/a"}, {"signature", "S"}},
       "error: invalid type: boolean `true`, expected a string for `notes`"},
      {"relative package url", {{"version", "0.2.0"}, {"url", "/a"}, {"signature", "S"}},
       "error: invalid value for `url`: relative URL without a base"},
      {"entry without signature",
       {{"version", "0.2.0"}, {"platforms", {{"linux-x86_64", {{"url", "https://dl.example/a"}}}}}},
       "error: missing field `signature` of platform `linux-x86_64`"},
      {"platforms not a map", {{"version", "0.2.0"}, {"platforms", Json::array()}},
       "error: invalid type: sequence, expected a map of platform entries for `platforms`"},
      {"not an object", Json::array(), "error: invalid type: sequence, expected a release manifest object"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c.manifest), c.expected) << c.name;
}

// Lower-case "t" and "z", fractions of a second and numeric offsets are accepted, but a space
// between date and time is not. The calendar is checked too: 29 February fails in 2023, while the
// manifest table above accepts it for the leap year 2024.
TEST(UpdateManifest, PublicationDatesAreRfc3339) {
  struct Case {
    const char* date;
    const char* fault;  // nullptr: valid
  } cases[] = {
      {"2024-01-31T10:00:00Z", nullptr},
      {"2024-01-31t10:00:00.123456z", nullptr},
      {"2023-06-01T00:00:00-07:00", nullptr},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-01-01 00:00:00Z", "input contains invalid characters"},
      {"2024-01-01T00:00:00", "premature end of input"},
      {"2024-01-01T00:00:00Zjunk", "trailing input"},
      {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto fault = rfc3339_fault(c.date);
    // No fault is an empty optional on one side and a null pointer in the table, so both are
    // turned into "valid" before they are compared.
    EXPECT_EQ(fault.value_or("valid"), c.fault ? c.fault : "valid") << c.date;
  }
  // The date is optional, but a malformed one rejects the whole manifest, although its version,
  // URL and signature are good.
  Json manifest = {{"version", "0.2.0"}, {"pub_date", "soon"}, {"url", "https://dl.example/a"}, {"signature", "S"}};
  EXPECT_EQ(chosen(manifest), "error: invalid value for `pub_date`: input contains invalid characters");
}

}  // namespace
