// The settings record, its file and its reading rules, in process. The secret
// store is kept out of reach here (it is tested through child runs of the
// bridge), so no test of this file ever reaches a keyring.
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "platform/fd.hpp"
#include "settings/secret.hpp"
#include "settings/settings.hpp"
#include "support/settings_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using lumra::Json;
using lumra::settings::Project;
using lumra::settings::Settings;
using lumra::test::file_bytes;
using lumra::test::put_file;
using lumra::test::TempHome;

namespace {

// Before any bus connection of this process is made.
const bool no_session_bus = setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lumra-no-bus", 1) == 0;

// Set in a child process: the next rename kills it, as a crash between writing
// the temporary file and replacing the settings file would.
volatile bool crash_at_rename = false;

}  // namespace

// Defined in the test binary, this symbol is found before the C library's renameat, so a rename
// made by the settings code in this process passes through here. With the flag unset it just hands
// the call on, and other tests are not affected.
extern "C" int renameat(int from_folder, const char* from, int to_folder, const char* to) noexcept {
  // SIGKILL cannot be caught, so no destructor or exit handler gets a chance to tidy up, just as
  // in a real crash.
  if (crash_at_rename) std::raise(SIGKILL);
  // RTLD_NEXT looks for the symbol after this definition; calling renameat by name would recurse.
  // The static is initialised once even when several threads rename at the same time, which the
  // test with two savers relies on.
  static auto real = reinterpret_cast<int (*)(int, const char*, int, const char*)>(dlsym(RTLD_NEXT, "renameat"));
  return real(from_folder, from, to_folder, to);
}

namespace {

// Compared byte for byte, so key order, the two-space indent and the missing final newline are all
// part of the expected format. A new field or a changed default in the record needs a change here
// too.
constexpr const char* default_file =
    "{\n"
    "  \"projects\": [],\n"
    "  \"active_project\": null,\n"
    "  \"openrouter_api_key\": \"\",\n"
    "  \"openrouter_model\": \"anthropic/claude-sonnet-4.5\",\n"
    "  \"lumra_model\": \"\",\n"
    "  \"claude_model\": \"\",\n"
    "  \"codex_model\": \"\",\n"
    "  \"grok_model\": \"\",\n"
    "  \"lumra_args\": \"\",\n"
    "  \"claude_args\": \"\",\n"
    "  \"codex_args\": \"\",\n"
    "  \"grok_args\": \"\",\n"
    "  \"commit_provider\": \"claude\",\n"
    "  \"commit_instructions\": \"\",\n"
    "  \"claude_sessions\": {},\n"
    "  \"ai_tabs\": {},\n"
    "  \"font_size\": 13,\n"
    "  \"tab_size\": 4,\n"
    "  \"word_wrap\": false,\n"
    "  \"theme\": \"dark\",\n"
    "  \"sidebar_width\": 280,\n"
    "  \"ai_panel_width\": 460,\n"
    "  \"terminal_height\": 260,\n"
    "  \"language_servers\": true\n"
    "}";

// Turns success into an empty string, so comparing with "" both checks for success and prints the
// error text when the check fails.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "" : result.error();
}

// Starts from the defaults and applies `change`, so an expected record states just the fields in
// which it differs from them.
Settings with(auto change) {
  Settings record;
  change(record);
  return record;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Each test starts as a new process would, knowing nothing of the stored key.
  SettingsFileTest() { lumra::settings::secret::forget(); }
  // As a member it is built before the constructor body runs, so the temporary home is already in
  // place when the key is forgotten. Each test gets its own fixture object and with it a new home.
  TempHome home;
  // The name under which a save builds the new contents before renaming them over the settings
  // file. Tests put things in its way or look for leftovers there.
  std::string temporary() const { return home.settings_file() + ".tmp"; }
};

TEST(SettingsRecord, DefaultsAsReplyAndAsFile) {
  // Stops here if the bus address could not be replaced during static initialisation, since the
  // process might then reach a real session bus.
  ASSERT_TRUE(no_session_bus);
  EXPECT_EQ(lumra::compact(lumra::settings::to_json(Settings{})), lumra::test::default_settings_json);
  std::string text = lumra::settings::file_text(Settings{});
  EXPECT_EQ(text, default_file);
  // 24 keys on a line each plus the two braces make 26 lines, hence 25 newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);  // 26 lines, none after "}"
}

TEST(SettingsRecord, FileLayoutOfNestedValuesAndEscapes) {
  Settings record = with([](Settings& s) {
    // The projects are a list and keep the order given here. The second has an empty name, which
    // must still be written as "name": "" and not left out.
    s.projects = {{"/p/one", "One"}, {"/p/two", ""}};
    s.active_project = "/p/one";
    // Given with /p/b first on purpose: the file is expected to list /p/a first, so map entries
    // are written in key order whatever order they were added in.
    s.claude_sessions = {{"/p/b", "s2"}, {"/p/a", "s1"}};
    s.theme = "q\"b\\c\x01\tü";
  });
  std::string text = lumra::settings::file_text(record);
  EXPECT_NE(text.find("  \"projects\": [\n"
                      "    {\n"
                      "      \"path\": \"/p/one\",\n"
                      "      \"name\": \"One\"\n"
                      "    },\n"
                      "    {\n"
                      "      \"path\": \"/p/two\",\n"
                      "      \"name\": \"\"\n"
                      "    }\n"
                      "  ],\n"
                      "  \"active_project\": \"/p/one\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"claude_sessions\": {\n"
                      "    \"/p/a\": \"s1\",\n"
                      "    \"/p/b\": \"s2\"\n"
                      "  },\n"
                      "  \"ai_tabs\": {},\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"theme\": \"q\\\"b\\\\c\\u0001\\tü\",\n"), std::string::npos) << text;
}

struct ReadCase {
  const char* text;
  std::optional<Settings> expected;  // nothing: the whole record fails
};

// Missing keys keep their defaults and unknown ones are skipped, with names matched by exact case.
// A known key of the wrong type, or given twice, fails the whole record instead of falling back
// field by field. Numbers must be written as integers from 0 to 4294967295: 13.0 and 1e2 are
// refused although their values are whole, and 4294967296 is one too many. Null is accepted for
// active_project but refused for font_size, theme and a project's name. White space may surround
// the object; a byte order mark or further text may not.
TEST(SettingsRecord, StrictReadingOfTheFile) {
  const Settings defaults;
  const ReadCase cases[] = {
      {"{}", defaults},
      {" \t\r\n{} \t\r\n", defaults},
      {R"({"theme":"light"})", with([](Settings& s) { s.theme = "light"; })},
      {R"({"Theme":"light","extra":[1,{"x":null}]})", defaults},
      {R"({"active_project":null})", defaults},
      {R"({"active_project":"/p"})", with([](Settings& s) { s.active_project = "/p"; })},
      {R"({"projects":[{"path":"/p","other":1},{}]})",
       with([](Settings& s) { s.projects = {{"/p", ""}, {"", ""}}; })},
      {R"({"font_size":0,"tab_size":4294967295})",
       with([](Settings& s) { s.font_size = 0, s.tab_size = 4294967295u; })},
      {R"({"claude_sessions":{"b":"2","a":"1"}})",
       with([](Settings& s) { s.claude_sessions = {{"a", "1"}, {"b", "2"}}; })},
      {R"({"font_size":13.5})", std::nullopt},
      {R"({"font_size":13.0})", std::nullopt},
      {R"({"font_size":1e2})", std::nullopt},
      {R"({"font_size":-1})", std::nullopt},
      {R"({"font_size":4294967296})", std::nullopt},
      {R"({"font_size":null})", std::nullopt},
      {R"({"font_size":"13"})", std::nullopt},
      {R"({"word_wrap":1})", std::nullopt},
      {R"({"theme":null})", std::nullopt},
      {R"({"active_project":5})", std::nullopt},
      {R"({"projects":{}})", std::nullopt},
      {R"({"projects":["/p"]})", std::nullopt},
      {R"({"projects":[{"path":"/p","name":null}]})", std::nullopt},
      {R"({"projects":[{"path":"/a","path":"/b"}]})", std::nullopt},
      {R"({"ai_tabs":{"/p":1}})", std::nullopt},
      {R"({"theme":"dark","theme":"light"})", std::nullopt},
      {R"({"projects":[],"projects":[]})", std::nullopt},
      {R"({"projects":[{"path":"/p","name":"a","name":"b"}]})", std::nullopt},
      // A key given twice where the record ignores it, or in a map: the last counts.
      {R"({"extra":1,"extra":2})", defaults},
      {R"({"extra":{"a":[{"b":1,"b":2}],"a":3},"theme":"light"})", with([](Settings& s) { s.theme = "light"; })},
      {R"({"projects":[{"path":"/p","other":1,"other":2}]})", with([](Settings& s) { s.projects = {{"/p", ""}}; })},
      {R"({"claude_sessions":{"/p":"old","/p":"new"},"ai_tabs":{"/q":"1","/q":"2"}})", with([](Settings& s) {
         // Unlike the record's own fields, map entries are data, so a repeated path is no error:
         // "new" replaces "old".
         s.claude_sessions = {{"/p", "new"}};
         s.ai_tabs = {{"/q", "2"}};
       })},
      {R"({} x)", std::nullopt},
      {R"({}{})", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
      {R"({"theme":"unterminated)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = lumra::settings::parse(c.text);
    // Has to stop the test on a mismatch: the comparison below dereferences c.expected, which is
    // certain to hold a record only once both sides agree.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    if (read) {
      EXPECT_TRUE(*read == *c.expected) << c.text;
    }
  }
}

// Numbers and booleans are quoted in the message but strings are named just by type, because a
// string in this record can be the API key and error text may end up on screen or in a log.
TEST(SettingsRecord, ErrorsNameWhatWasFoundNeverAString) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("sk-secret")", "invalid type: string, expected struct Settings"},
      {R"(5)", "invalid type: integer `5`, expected struct Settings"},
      {R"({"tab_size":12.5})", "invalid type: floating point `12.5`, expected u32"},
      {R"({"tab_size":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"tab_size":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"openrouter_api_key":null})", "invalid type: null, expected a string"},
      {R"({"projects":"sk-secret"})", "invalid type: string, expected a sequence"},
      {R"({"projects":["sk-secret"]})", "invalid type: string, expected struct Project"},
      {R"({"projects":[{"name":true}]})", "invalid type: boolean `true`, expected a string"},
      {R"({"ai_tabs":["sk-secret"]})", "invalid type: sequence, expected a map"},
      {R"({"word_wrap":"sk-secret"})", "invalid type: string, expected a boolean"},
  };
  for (const auto& [json, error] : cases) {
    // Goes straight to from_json with JSON that is already well formed, so the message comes from
    // checking the types and not from the text parser.
    auto read = lumra::settings::from_json(Json::parse(json));
    ASSERT_FALSE(read) << json;
    EXPECT_EQ(read.error(), error);
  }
  // The second sk-secret has no quotes and breaks the syntax. The parser's message must repeat
  // neither the text at the point of failure nor the key it had already read.
  auto parsed = lumra::settings::parse(R"({"openrouter_api_key":"sk-secret", "x": sk-secret})");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().find("sk-secret"), std::string::npos) << parsed.error();
}

TEST(SettingsMigration, PathsTakeTheirResolvedFormAndCollisionsKeepOne) {
  // "/link" and "/alias" name "/real"; "/gone" is tidied to "/tidy".
  const std::map<std::string, std::string> table = {{"/link", "/real"}, {"/alias", "/real"}, {"/gone", "/tidy"}};
  // A path that is not in the table comes back unchanged. Resolved paths therefore resolve to
  // themselves, which the second migration below depends on.
  auto resolve = [&](const std::string& path) {
    auto found = table.find(path);
    return found == table.end() ? path : found->second;
  };
  Settings record = with([](Settings& s) {
    s.projects = {{"/link", "first"}, {"/other", "o"}, {"/real", "second"}, {"/gone", "g"}};
    s.active_project = "/alias";
    // Both entries end up at "/real". The one already stored under the resolved path wins, so B
    // stays and A is dropped.
    s.claude_sessions = {{"/link", "A"}, {"/real", "B"}};
    // Here no entry is stored under "/real" itself. Of the two that move there the one from
    // "/alias", which sorts before "/link", is kept: S and not L.
    s.ai_tabs = {{"/link", "L"}, {"/alias", "S"}, {"/gone", "G"}};
  });
  // The result tells whether anything changed.
  EXPECT_TRUE(lumra::settings::migrate_paths(record, resolve));
  // "/link" becomes "/real" and keeps its place and its name "first"; the later "/real" entry is
  // then a duplicate and goes. Four projects become three, in their old order.
  const std::vector<std::pair<std::string, std::string>> projects = {
      {"/real", "first"}, {"/other", "o"}, {"/tidy", "g"}};
  ASSERT_EQ(record.projects.size(), projects.size());
  for (std::size_t i = 0; i < projects.size(); ++i) {
    EXPECT_EQ(record.projects[i].path, projects[i].first);
    EXPECT_EQ(record.projects[i].name, projects[i].second);
  }
  EXPECT_EQ(record.active_project, "/real");
  EXPECT_EQ(record.claude_sessions, (lumra::settings::TextMap{{"/real", "B"}}));
  EXPECT_EQ(record.ai_tabs, (lumra::settings::TextMap{{"/real", "S"}, {"/tidy", "G"}}));

  // Migrating twice must change nothing more, and a record without paths has nothing to change.
  EXPECT_FALSE(lumra::settings::migrate_paths(record, resolve));
  Settings plain;
  EXPECT_FALSE(lumra::settings::migrate_paths(plain, resolve));
}

TEST(SettingsDirectory, FollowsDataHomeThenHomeThenPasswordEntry) {
  TempHome home;
  const fs::path id = "dev.lumra.ide";
  EXPECT_EQ(lumra::settings::data_directory(), fs::path(home.data()) / id);
  // A relative XDG_DATA_HOME is passed over as if it were not set; otherwise the settings would
  // depend on the folder the program was started in.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(lumra::settings::data_directory(), fs::path(home.root()) / ".local/share" / id);
  setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(lumra::settings::data_directory(), fs::path(home.root()) / ".local/share" / id);
  // XDG_DATA_HOME is still empty from the step above, so with HOME empty as well only the password
  // entry is left.
  setenv("HOME", "", 1);
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(lumra::settings::data_directory(), fs::path(entry->pw_dir) / ".local/share" / id);
}

// Loading prepares the folder but must not write a file of defaults, so a missing file stays
// distinguishable from a saved one.
TEST_F(SettingsFileTest, LoadWithoutFileGivesDefaultsAndCreatesOnlyTheFolder) {
  EXPECT_TRUE(lumra::settings::load() == Settings{});
  EXPECT_TRUE(fs::is_directory(fs::path(home.settings_file()).parent_path()));
  EXPECT_FALSE(fs::exists(home.settings_file()));
}

TEST_F(SettingsFileTest, DamagedFileGivesDefaultsAndStaysUntilTheNextSave) {
  // One case each for text that is no JSON, a valid object followed by more text, and valid JSON
  // with a value of the wrong type.
  for (const char* damaged : {"not json", R"({"theme":"light"} trailing)", R"({"font_size":13.5})"}) {
    put_file(home.settings_file(), damaged);
    EXPECT_TRUE(lumra::settings::load() == Settings{}) << damaged;
    // Loading must not overwrite what it could not read, so that the user can still repair the
    // file by hand.
    EXPECT_EQ(file_bytes(home.settings_file()), damaged);
  }
  // The file has to go first, since a folder cannot be created over it. A folder in its place
  // makes reading fail rather than parsing, and that must give defaults too.
  fs::remove(home.settings_file());
  fs::create_directory(home.settings_file());
  EXPECT_TRUE(lumra::settings::load() == Settings{});
}

TEST_F(SettingsFileTest, SaveWritesTheFileOwnerOnlyAndLoadReadsItBack) {
  // A temporary file left by an earlier run, readable by all.
  put_file(temporary(), "stale");
  // A rename keeps the mode of the file it moves. If a save reused this file with its 0644, the
  // settings would become readable by others, which the 0600 check below would show.
  fs::permissions(temporary(), fs::perms(0644));
  Settings record = with([](Settings& s) {
    s.projects = {{"/p", "P"}};
    s.claude_sessions = {{"/p", "session"}};
    // Zero differs from the default of 13, so this also shows that a zero is stored and read back
    // and not taken for "not set".
    s.font_size = 0;
    s.word_wrap = true;
  });
  ASSERT_EQ(error_of(lumra::settings::save(record)), "");
  EXPECT_EQ(file_bytes(home.settings_file()), lumra::settings::file_text(record));
  EXPECT_EQ(lumra::test::file_mode(home.settings_file()), 0600u);
  EXPECT_FALSE(fs::exists(temporary()));
  EXPECT_TRUE(lumra::settings::load() == record);

  // A save replaces the whole file: nothing of the longer record written before may remain.
  ASSERT_TRUE(lumra::settings::save(Settings{}));
  EXPECT_EQ(file_bytes(home.settings_file()), default_file);
}

TEST_F(SettingsFileTest, AKeyLearnedFromTheFileIsKnownUntilForgotten) {
  put_file(home.settings_file(), R"({"openrouter_api_key":"sk-file"})");
  EXPECT_EQ(lumra::settings::load().openrouter_api_key, "sk-file");
  // Known: an empty key now means "cleared" and must reach the store, out of reach here;
  // the file is written all the same.
  auto saved = lumra::settings::save(Settings{});
  ASSERT_EQ(error_of(saved), "");
  // Fails both for no error and for an empty one. The trouble with the store is reported inside a
  // successful result, because the file itself was written.
  EXPECT_NE(saved->key_error.value_or(""), "");
  // As the store could not be told to clear it, the key must not be lost: loading still returns
  // it.
  EXPECT_EQ(lumra::settings::load().openrouter_api_key, "sk-file");
  lumra::settings::secret::forget();
  // Unknown again, as in a new run that has not loaded: the store is left alone.
  saved = lumra::settings::save(Settings{});
  ASSERT_EQ(error_of(saved), "");
  // The same empty record gave an error above; that there is none now shows that the store was not
  // asked.
  EXPECT_EQ(saved->key_error, std::nullopt);
}

TEST_F(SettingsFileTest, UnknownKeysDisappearAtTheNextSave) {
  put_file(home.settings_file(), R"({"theme":"light","future_key":{"a":1}})");
  Settings record = lumra::settings::load();
  EXPECT_EQ(record.theme, "light");
  // The record has no place for unknown keys, so they are already gone after loading, and writing
  // the whole record anew drops them from the file.
  ASSERT_TRUE(lumra::settings::save(record));
  EXPECT_EQ(file_bytes(home.settings_file()).find("future_key"), std::string::npos);
}

TEST_F(SettingsFileTest, FolderThatCannotBeCreated) {
  // A regular file stands where the data folder should be, so creating a folder below it fails
  // with "Not a directory".
  put_file(home / "plain", "a file");
  setenv("XDG_DATA_HOME", (home / "plain").c_str(), 1);
  const std::string text = "cannot create " + home / "plain/dev.lumra.ide" + ": Not a directory (os error 20)";
  EXPECT_EQ(error_of(lumra::settings::file()), text);
  EXPECT_EQ(error_of(lumra::settings::save(Settings{})), text);
  // Loading has no way to report an error, so it answers with defaults here too.
  EXPECT_TRUE(lumra::settings::load() == Settings{});
}

TEST_F(SettingsFileTest, FailedWritesLeaveTheSettingsFileUntouched) {
  // This first save provides both the contents to protect and the folder in which the obstacle is
  // put.
  ASSERT_TRUE(lumra::settings::save(with([](Settings& s) { s.theme = "old"; })));
  const std::string old = file_bytes(home.settings_file());
  // A folder at the temporary path cannot be opened for writing, which gives error 21, "Is a
  // directory". The file inside keeps it from being removed as an empty folder.
  fs::create_directory(temporary());
  put_file(temporary() + "/inside", "");
  auto saved = lumra::settings::save(Settings{});
  ASSERT_FALSE(saved);
  // Start and end are checked apart, leaving the wording between them open.
  EXPECT_TRUE(saved.error().starts_with("cannot write settings: ")) << saved.error();
  EXPECT_TRUE(saved.error().ends_with(" (os error 21)")) << saved.error();
  EXPECT_EQ(file_bytes(home.settings_file()), old);
}

TEST_F(SettingsFileTest, CrashBeforeTheRenameLeavesTheOldFile) {
  Settings before = with([](Settings& s) { s.theme = "before"; });
  ASSERT_TRUE(lumra::settings::save(before));
  Settings after = with([](Settings& s) { s.theme = "after"; });
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Set after the fork, so it changes the child's copy of the memory and the parent can go on
    // renaming.
    crash_at_rename = true;
    (void)lumra::settings::save(after);
    // Reached only if the save came back without being killed. The child then ends normally and
    // the parent's signal check fails; _exit also keeps it from running the rest of the tests.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(file_bytes(home.settings_file()), lumra::settings::file_text(before));
  // The new contents were complete, and private to the owner, before the rename was tried. The
  // rename is thus the one step that swaps old for new.
  EXPECT_EQ(file_bytes(temporary()), lumra::settings::file_text(after));
  EXPECT_EQ(lumra::test::file_mode(temporary()), 0600u);
  // A leftover temporary file is not picked up by loading.
  EXPECT_TRUE(lumra::settings::load() == before);
}

TEST_F(SettingsFileTest, SavesAndLoadsOnManyThreadsNeverCollide) {
  const Settings first = with([](Settings& s) { s.projects = {{"/p/one", "One"}}; });
  const Settings second = with([](Settings& s) { s.projects = {{"/p/two", "Two"}}; s.theme = "light"; });
  // Done before the threads start, so the reader finds a file from its first round on.
  ASSERT_TRUE(lumra::settings::save(first));
  std::atomic<int> failed{0}, torn{0};
  auto saver = [&](const Settings& record) {
    // Adds 1 for each save that returns an error.
    for (int i = 0; i < 150; ++i) failed += !lumra::settings::save(record);
  };
  std::thread one(saver, first), two(saver, second);
  std::thread reader([&] {
    for (int i = 0; i < 300; ++i) {
      // Reads the bytes itself instead of calling load, so a missing or half-written file shows up
      // as a parse error. Anything but one of the two complete records counts as torn.
      auto read = lumra::settings::parse(file_bytes(home.settings_file()));
      torn += !read || (*read != first && *read != second);
    }
  });
  one.join();
  two.join();
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_FALSE(fs::exists(temporary()));
}

TEST_F(SettingsFileTest, SaveWaitsABoundedTimeForAnotherProcesssLock) {
  ASSERT_TRUE(lumra::settings::save(with([](Settings& s) { s.theme = "old"; })));
  const std::string old = file_bytes(home.settings_file());
  // This descriptor's lock stands for another instance stopped in the middle of a save.
  lumra::platform::Fd other(::open((home.settings_file() + ".lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other);
  // flock locks belong to the open file description, so this one conflicts with the lock a save
  // takes through its own descriptor, even within one process.
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
  // A save that waited without limit would hang the test here; it has to give up with an error and
  // leave the file alone.
  EXPECT_EQ(error_of(lumra::settings::save(Settings{})),
            "cannot write settings: settings.json.lock is held by another process");
  EXPECT_EQ(file_bytes(home.settings_file()), old);

  ::flock(other.get(), LOCK_UN);
  // Once the lock is released the same save goes through, so the failed attempt left nothing
  // behind that blocks it.
  EXPECT_EQ(error_of(lumra::settings::save(Settings{})), "");
  EXPECT_EQ(file_bytes(home.settings_file()), default_file);
}

}  // namespace
