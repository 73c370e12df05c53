// fs_search and fs_replace through the real bridge program: each request and its
// exact reply or error text.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "support/bridge_runner.hpp"
#include "support/temp_folder.hpp"

namespace lumra::test {
namespace {

// Sends tables of requests to the bridge and compares each outcome as text, so a changed key,
// value or message fails. `ok`, `err` and `invalid` build the expected text, and `expect_rows`
// passes a whole table to a single `run_bridge` call, then matches reply i + 1 to row i. The rows
// of a table share one folder, so a row that wrote to it would change what later rows find; the
// replace test therefore keeps its one writing request in a table of its own, after the others.
std::string ok(const Json& value) { return compact(Json{{"ok", value}}); }
std::string err(const std::string& text) { return compact(Json{{"err", text}}); }

// One request and the complete reply expected for it, with its `ok` or `err` wrapper, in compact
// form.
struct Row {
  std::string cmd;
  Json args;
  std::string outcome;
};

// Request ids start at 1 and follow the order of the rows, hence i + 1 below. A mismatch prints
// the command and its arguments, since many rows differ only there.
void expect_rows(const std::vector<Row>& rows) {
  std::vector<BridgeRequest> requests;
  for (const auto& row : rows) requests.push_back({row.cmd, row.args});
  auto result = run_bridge(requests);
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(result.outcome(static_cast<int>(i + 1)), rows[i].outcome) << rows[i].cmd << " " << rows[i].args.dump();
}

// `key` is the top-level argument, even when the fault lies deeper: a bad `dryRun` is still
// reported under `request`.
std::string invalid(const std::string& key, const std::string& command, const std::string& detail) {
  return err("invalid args `" + key + "` for command `" + command + "`: " + detail);
}

TEST(SearchCommands, SearchAnswersExactly) {
  TempFolder temp;
  // The CR and the outer spaces are there to be trimmed: the expected hits show neither.
  put_file(temp / "a.txt", "Needle one\r\n  needle two  \n");
  put_file(temp / "b/c.txt", "no match\n");
  const std::string root = temp.path();
  // Without `case` both lines match; with it only the lower-case second line does.
  const std::string both = R"([{"path":"a.txt","line":1,"text":"Needle one"},{"path":"a.txt","line":2,"text":"needle two"}])";
  const std::string lower = R"([{"path":"a.txt","line":2,"text":"needle two"}])";
  // Options and unsaved texts given as null, or options given as an empty object, act as if
  // absent, and an unknown option such as `other` is ignored. Without `regex`, the dots of
  // `n..dle` are plain dots and find nothing. An empty query and a missing root are empty answers,
  // not errors, while `x?` is refused because it can match no characters at all.
  const std::vector<Row> rows = {
      {"fs_search", {{"root", root}, {"query", "needle"}}, ok(Json::parse(both))},
      {"fs_search", {{"root", root}, {"query", "needle"}, {"options", nullptr}, {"unsaved", nullptr}}, ok(Json::parse(both))},
      {"fs_search", {{"root", root}, {"query", "needle"}, {"options", Json::object()}}, ok(Json::parse(both))},
      {"fs_search", {{"root", root}, {"query", "needle"}, {"options", {{"case", true}, {"other", 1}}}}, ok(Json::parse(lower))},
      {"fs_search", {{"root", root}, {"query", "n..dle"}, {"options", {{"regex", true}, {"case", true}}}}, ok(Json::parse(lower))},
      {"fs_search", {{"root", root}, {"query", "n..dle"}}, ok(Json::array())},
      {"fs_search", {{"root", root}, {"query", ""}}, ok(Json::array())},
      {"fs_search", {{"root", root}, {"query", "edit"}, {"unsaved", {{"b/c.txt", "edited"}}}},
       ok(Json::parse(R"([{"path":"b/c.txt","line":1,"text":"edited"}])"))},
      {"fs_search", {{"root", root + "/missing"}, {"query", "needle"}}, ok(Json::array())},
      {"fs_search", {{"root", root}, {"query", "("}, {"options", {{"regex", true}}}},
       err("That isn't a regular expression Lumra IDE can read: missing ): (")},
      {"fs_search", {{"root", root}, {"query", "x?"}, {"options", {{"regex", true}}}},
       err("That regular expression matches empty text; make it match at least one character.")},
      {"fs_search", {{"query", "needle"}},
       invalid("root", "fs_search", "command fs_search missing required key root")},
      {"fs_search", {{"root", root}, {"query", 1}},
       invalid("query", "fs_search", "invalid type: integer `1`, expected a string")},
      {"fs_search", {{"root", root}, {"query", "x"}, {"options", "regex"}},
       invalid("options", "fs_search", "invalid type: string, expected struct FindOptions")},
      {"fs_search", {{"root", root}, {"query", "x"}, {"options", {{"case", "yes"}}}},
       invalid("options", "fs_search", "invalid type: string, expected a boolean")},
      {"fs_search", {{"root", root}, {"query", "x"}, {"unsaved", {{"a.txt", 1}}}},
       invalid("unsaved", "fs_search", "invalid type: integer `1`, expected a string")},
  };
  expect_rows(rows);
}

TEST(SearchCommands, ReplaceAnswersExactly) {
  TempFolder temp;
  put_file(temp / "a.txt", "old old\n");
  put_file(temp / "b.txt", "old\n");
  // A lone E9 byte is not valid UTF-8, so this file is reported as skipped although it contains
  // the query.
  put_file(temp / "latin1.txt", "old caf\xE9\n");
  const std::string root = temp.path();
  // `update` overwrites whole top-level fields, so a row can replace the default query or
  // replacement as well as add fields.
  auto request = [&](Json more) {
    Json r = {{"root", root}, {"query", "old"}, {"replacement", "new"}};
    r.update(more);
    return Json{{"request", r}};
  };
  // Two in a.txt on disk and two in the unsaved text of b.txt make 4. The unsaved text counts in
  // place of the file, which holds just one, and its new version comes back in the reply.
  const std::string dry =
      R"({"files":["a.txt","b.txt"],"replacements":4,"skipped":["latin1.txt"],"unsaved":{"b.txt":"new, new"},"failed":[]})";
  // None of these rows may write: each is a dry run, has an empty query or is refused. A null
  // `only` means no filter, but null `options` is refused here, unlike in fs_search.
  const std::vector<Row> rows = {
      {"fs_replace", request({{"dryRun", true}, {"unsaved", {{"b.txt", "old, old"}}}}), ok(Json::parse(dry))},
      {"fs_replace", request({{"dryRun", true}, {"only", {"b.txt"}}}),
       ok(Json::parse(R"({"files":["b.txt"],"replacements":1,"skipped":[],"unsaved":{},"failed":[]})"))},
      {"fs_replace", request({{"dryRun", true}, {"only", nullptr}, {"options", {{"regex", true}}}, {"query", "o(l)d"},
                              {"replacement", "$1"}, {"extra", 1}}),
       ok(Json::parse(R"({"files":["a.txt","b.txt"],"replacements":3,"skipped":["latin1.txt"],"unsaved":{},"failed":[]})"))},
      {"fs_replace", request({{"query", ""}}),
       ok(Json::parse(R"({"files":[],"replacements":0,"skipped":[],"unsaved":{},"failed":[]})"))},
      {"fs_replace", request({{"options", {{"regex", true}}}, {"query", "\\"}}),
       err("That isn't a regular expression Lumra IDE can read: trailing \\")},
      {"fs_replace", Json::object(), invalid("request", "fs_replace", "command fs_replace missing required key request")},
      {"fs_replace", {{"request", "old"}}, invalid("request", "fs_replace", "invalid type: string, expected struct ReplaceRequest")},
      {"fs_replace", {{"request", {{"query", "x"}, {"replacement", "y"}}}}, invalid("request", "fs_replace", "missing field `root`")},
      {"fs_replace", {{"request", {{"root", root}, {"query", "x"}}}}, invalid("request", "fs_replace", "missing field `replacement`")},
      {"fs_replace", request({{"only", {1}}}), invalid("request", "fs_replace", "invalid type: integer `1`, expected a string")},
      {"fs_replace", request({{"dryRun", "yes"}}), invalid("request", "fs_replace", "invalid type: string, expected a boolean")},
      {"fs_replace", request({{"options", nullptr}}), invalid("request", "fs_replace", "invalid type: null, expected struct FindOptions")},
  };
  expect_rows(rows);
  // Shows that the table above left the disk alone, which the counts of the real replace below
  // depend on.
  EXPECT_EQ(file_bytes(temp / "a.txt"), "old old\n");

  // The first request that writes: two in a.txt and one in b.txt make 3.
  expect_rows({{"fs_replace", request(Json::object()),
                ok(Json::parse(R"({"files":["a.txt","b.txt"],"replacements":3,"skipped":["latin1.txt"],"unsaved":{},"failed":[]})"))}});
  EXPECT_EQ(file_bytes(temp / "a.txt"), "new new\n");
  // The skipped file keeps its bytes, its `old` included.
  EXPECT_EQ(file_bytes(temp / "latin1.txt"), "old caf\xE9\n");
}

TEST(SearchCommands, FileAtTheBottomOfADeepChainIsFoundUnderTheUsualDescriptorLimit) {
  TempFolder temp;
  // 1500 levels is more than the 1024 descriptors allowed below, so a walk that kept one open for
  // each level would fail before the bottom.
  platform::Fd deepest = make_nested_folders(temp.path(), 1500);
  // Opened relative to the deepest folder's descriptor, so the long path need not be resolved
  // again.
  platform::Fd file(::openat(deepest.get(), "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), "the needle\n", 11), 11);
  std::string path;
  for (int level = 0; level < 1500; ++level) path += "d/";
  BridgeSetup setup;
  // The bridge's path follows the script and so becomes `$0`. `ulimit -n` lowers both the soft and
  // the hard limit, and `exec` puts the bridge in the shell's place with that limit in force.
  setup.wrapper = {"sh", "-c", "ulimit -n 1024 && exec \"$0\""};
  auto result = run_bridge({{"fs_search", {{"root", temp.path()}, {"query", "needle"}}}}, setup);
  EXPECT_EQ(result.outcome(1), ok(Json::array({{{"path", path + "bottom.txt"}, {"line", 1}, {"text", "the needle"}}})));
}

}  // namespace
}  // namespace lumra::test
