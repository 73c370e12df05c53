// settings_load and settings_save through build/lumra-bridge: exact replies and
// error texts, the migration of linked paths, and the gateway key in a real
// secret store (the test session's keyring) or with the store out of reach.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "support/bridge_runner.hpp"
#include "support/settings_support.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using lumra::Json;
using lumra::test::BridgeSession;
using lumra::test::BridgeSetup;
using lumra::test::default_settings_json;
using lumra::test::file_bytes;
using lumra::test::put_file;
using lumra::test::SecretStoreLease;
using lumra::test::stored_key;
using lumra::test::TempHome;

namespace {

// A save whose file was written and whose key the store did not take.
const std::string unreachable_key = R"({"key_error":"Could not connect: No such file or directory"})";

// Sets no bus address of its own here, unlike `without_store`, which starts from this setup and
// replaces that one variable.
BridgeSetup with_store(const TempHome& home) { return BridgeSetup{home.env(), {}, {}, {}}; }

// The address names a socket that does not exist, so connecting fails with the text in
// `unreachable_key`, quickly and without touching a real keyring.
BridgeSetup without_store(const TempHome& home) {
  BridgeSetup setup = with_store(home);
  setup.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/lumra-no-bus";
  return setup;
}

// `value` is pasted in as finished JSON, while `err` quotes and escapes its text. Replies are
// compared as whole lines, so the order of `id` and `ok` matters too.
std::string ok(int id, const std::string& value) { return "{\"id\":" + std::to_string(id) + ",\"ok\":" + value + "}"; }
std::string err(int id, const std::string& text) {
  return "{\"id\":" + std::to_string(id) + ",\"err\":" + Json(text).dump() + "}";
}

// Throws if the file is missing or not valid JSON, which fails the test calling it.
Json file_json(const TempHome& home) { return Json::parse(file_bytes(home.settings_file())); }

// `at` throws when the reply is an error, so a test cannot go on with an empty value.
Json reply_value(const std::string& line) { return Json::parse(line).at("ok"); }

std::string invalid(const std::string& detail) {
  return "invalid args `settings` for command `settings_save`: " + detail;
}

TEST(SettingsBridge, RepliesAndErrorTexts) {
  TempHome home;
  BridgeSession bridge(without_store(home));
  EXPECT_EQ(bridge.call("settings_load"), ok(1, default_settings_json));
  // Loading gives defaults without writing them: only a save creates the file.
  EXPECT_FALSE(fs::exists(home.settings_file()));

  // The unknown field `extra` is accepted but not kept, as the comparison with the file at the end
  // of this test shows. No key is given, so the unreachable store is no reason for a `key_error`.
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"light","extra":1}})"), ok(2, "null"));
  const std::string saved = file_bytes(home.settings_file());
  // The largest u32 is 4294967295, so 4294967296 is the first value too big. Wrong numbers are
  // quoted in the message, but wrong strings are named by type only, so a key typed in the wrong
  // place is not repeated in an error.
  const std::pair<const char*, std::string> rejected[] = {
      {"{}", invalid("command settings_save missing required key settings")},
      {R"({"settings":null})", invalid("invalid type: null, expected struct Settings")},
      {R"({"settings":"sk-typed"})", invalid("invalid type: string, expected struct Settings")},
      {R"({"settings":{"tab_size":12.5}})", invalid("invalid type: floating point `12.5`, expected u32")},
      {R"({"settings":{"font_size":-1}})", invalid("invalid value: integer `-1`, expected u32")},
      {R"({"settings":{"sidebar_width":4294967296}})", invalid("invalid value: integer `4294967296`, expected u32")},
      {R"({"settings":{"projects":[{"path":"/p","name":5}]}})", invalid("invalid type: integer `5`, expected a string")},
      {R"({"settings":{"openrouter_api_key":["sk-typed"]}})", invalid("invalid type: sequence, expected a string")},
      {R"({"settings":{"claude_sessions":"sk-typed"}})", invalid("invalid type: string, expected a map")},
  };
  // Ids 1 and 2 are used up above. The nine rejected saves take 3 to 11, and the load after them
  // is 12.
  int id = 3;
  for (const auto& [args, text] : rejected) {
    EXPECT_EQ(bridge.call("settings_save", args), err(id++, text)) << args;
    // Arguments are checked before anything is written: the file must be the same byte for byte.
    EXPECT_EQ(file_bytes(home.settings_file()), saved) << args;
  }

  // A partial record stands for a whole one with defaults elsewhere.
  Json expected = Json::parse(default_settings_json);
  expected["theme"] = "light";
  EXPECT_EQ(bridge.call("settings_load"), ok(id++, lumra::compact(expected)));
  EXPECT_EQ(file_json(home), expected);
}

TEST(SettingsBridge, SaveReportsAFolderThatCannotBeCreated) {
  TempHome home;
  put_file(home / "plain", "");
  auto setup = without_store(home);
  // The data folder is a plain file here, so creating a folder inside it fails with error 20, not
  // a directory.
  setup.env["XDG_DATA_HOME"] = home / "plain";
  BridgeSession bridge(setup);
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{}})"),
            err(1, "cannot create " + home / "plain/dev.lumra.ide" + ": Not a directory (os error 20)"));
  // A data folder that cannot be used fails the save but not the load, which answers with
  // defaults.
  EXPECT_EQ(bridge.call("settings_load"), ok(2, default_settings_json));
}

TEST(SettingsBridge, LoadMigratesLinkedPathsAndRewritesTheFile) {
  TempHome home;
  const fs::path real = fs::path(home.root()) / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home / "link");
  fs::create_directory_symlink(real, home / "other-link");
  const std::string link = home / "link", other = home / "other-link";
  // Nothing exists at this path. It is still tidied, losing its `./`, and its project is kept.
  const std::string gone = home / "./gone";
  // Each list holds two names for one folder. Of the projects, the earlier one stays, so the name
  // is `first`. Of the sessions, the entry already under the real path wins, so `B` beats `A`. The
  // tabs have two links and no real path, so the keys themselves decide: `link` sorts before
  // `other-link`, which leaves `L`.
  Json stored = {
      {"projects", {{{"path", link}, {"name", "first"}}, {{"path", real.string()}, {"name", "second"}},
                    {{"path", gone}, {"name", "gone"}}}},
      {"active_project", link},
      {"claude_sessions", {{link, "A"}, {real.string(), "B"}}},
      {"ai_tabs", {{link, "L"}, {other, "O"}}},
  };
  put_file(home.settings_file(), stored.dump());

  BridgeSession bridge(without_store(home));
  Json reply = reply_value(bridge.call("settings_load"));
  const std::string gone_resolved = home / "gone";
  EXPECT_EQ(reply["projects"], Json::parse(Json::array({{{"path", real.string()}, {"name", "first"}},
                                                         {{"path", gone_resolved}, {"name", "gone"}}})
                                               .dump()));
  EXPECT_EQ(reply["active_project"], real.string());
  EXPECT_EQ(reply["claude_sessions"], Json({{real.string(), "B"}}));
  // Two links to one folder: the smaller old key wins.
  EXPECT_EQ(reply["ai_tabs"], Json({{real.string(), link < other ? "L" : "O"}}));
  // The migrated record is written back as well as returned, so the next load finds real paths.
  EXPECT_EQ(file_json(home), reply);
}

TEST(SettingsBridge, UnreachableStoreKeepsTheFilesKey) {
  TempHome home;
  put_file(home.settings_file(), R"({"openrouter_api_key":"sk-from-file"})");
  BridgeSession bridge(without_store(home));
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "sk-from-file");
  // With no store to move it to, the key must stay in the file; clearing it here would lose the
  // only copy.
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "sk-from-file");

  // A key typed now never reaches the file; the other settings are saved, and the
  // key's failure is its own.
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-typed","theme":"light"}})"),
            ok(2, unreachable_key));
  // The save keeps the key the file already had, neither replacing it with the typed one nor
  // emptying it.
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "sk-from-file");
  EXPECT_EQ(file_json(home)["theme"], "light");
  // Readable and writable by the owner alone, since the file can still hold a key.
  EXPECT_EQ(lumra::test::file_mode(home.settings_file()), 0600u);
}

TEST(SettingsBridge, ReadOnlyDataFolderFailsTheSaveAndKeepsTheFile) {
  TempHome home;
  auto setup = without_store(home);
  // Root is not held back by permission bits, so the save would succeed if the bridge ran as root.
  lumra::test::run_unprivileged(setup);
  const std::string before = R"({"theme":"light","projects":[{"path":"/p","name":"P"}]})";
  put_file(home.settings_file(), before);
  const std::string folder = fs::path(home.settings_file()).parent_path();
  // The bridge's user owns the whole chain of folders, so the mode set below is what refuses the
  // save, not a foreign owner.
  for (const auto& path : {home.root(), home.data(), folder, home.settings_file()})
    lumra::test::give_to_bridge_user(path);
  // Mode 0555 lets the folder be listed and entered, but no entry in it can be created, renamed or
  // replaced.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  BridgeSession bridge(setup);
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"dark"}})"),
            err(1, "cannot write settings: Permission denied (os error 13)"));
  EXPECT_EQ(file_bytes(home.settings_file()), before);
}

TEST(SettingsBridge, TwoInstancesSavingAtOnceNeitherFailNorMix) {
  TempHome home;
  const auto setup = without_store(home);
  // The records differ in both theme and projects, so a file mixed from the two could be told from
  // either.
  const Json first = {{"projects", {{{"path", "/p/one"}, {"name", "One"}}}}, {"theme", "first"}};
  const Json second = {{"projects", {{{"path", "/p/two"}, {"name", "Two"}}}}, {"theme", "second"}};
  // A hundred saves in each process, to make their writes overlap many times.
  auto saves = [](const Json& record) {
    return std::vector<lumra::test::BridgeRequest>(100, {"settings_save", {{"settings", record}}});
  };
  lumra::test::BridgeResult one, two;
  std::atomic<bool> done{false};
  std::thread a([&] { one = lumra::test::run_bridge(saves(first), setup); });
  std::thread b([&] { two = lumra::test::run_bridge(saves(second), setup); });
  // Whatever a reader finds at any moment is one whole record or the other.
  std::thread reader([&] {
    while (!done) {
      std::string text = file_bytes(home.settings_file());
      // Before the first save has finished there may be no file to read, so empty text is passed
      // over and not counted as a torn write.
      if (text.empty()) continue;
      // Parsing without exceptions gives a discarded value for broken JSON. An exception leaving
      // this thread would end the whole test program.
      Json read = Json::parse(text, nullptr, false);
      ASSERT_FALSE(read.is_discarded()) << text;
      EXPECT_TRUE(read["theme"] == "first" || read["theme"] == "second") << text;
    }
  });
  a.join();
  b.join();
  // Set only after both writers are joined, so the reader watches for as long as they write; it is
  // joined in turn before the variables it uses go away.
  done = true;
  reader.join();
  for (int id = 1; id <= 100; ++id) {
    EXPECT_EQ(one.outcome(id), R"({"ok":null})") << id;
    EXPECT_EQ(two.outcome(id), R"({"ok":null})") << id;
  }
  // Either process may have saved last, so both records are accepted.
  Json last = file_json(home);
  EXPECT_TRUE(last["projects"] == first["projects"] || last["projects"] == second["projects"]) << last.dump();
}

// A keyring of its own in a session of its own: the key stored while it was
// unlocked, then the keyring locked before the bridge under test starts. The
// bridge's path follows as $1; the keyring's items are listed in items.txt after.
BridgeSetup locked_keyring(const TempHome& home) {
  BridgeSetup setup = with_store(home);
  // Without these two variables nothing in the script can fall back on the test session's own bus
  // or keyring.
  setup.remove = {"DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"};
  // The storing request travels in a variable, which spares its JSON a further layer of shell
  // quoting.
  setup.env["LUMRA_TEST_STORE"] =
      R"({"id":0,"cmd":"settings_save","args":{"settings":{"openrouter_api_key":"sk-stored"}}})";
  // The common start of both calls; `Lock` and `SearchItems` are appended to it as the method
  // name.
  const std::string secrets = "gdbus call --session --dest org.freedesktop.secrets --object-path "
                              "/org/freedesktop/secrets --method org.freedesktop.Secret.Service.";
  // The order matters: the first bridge stores the key while the keyring is open, the lock
  // follows, and only then does the bridge under test run. The first one reads from a pipe, so it
  // leaves the test's requests on standard input for the second. That one's exit status is saved,
  // because the search after it would replace it. The final `sh` fills `$0`, which makes the
  // appended bridge path `$1`.
  setup.wrapper = {
      "dbus-run-session", "--", "/bin/sh", "-c",
      "eval \"$('" LUMRA_SOURCE_DIR "/scripts/keyring.sh')\" >/dev/null\n"
      "printf '%s\\n' \"$LUMRA_TEST_STORE\" | \"$1\" >/dev/null\n" +
          secrets + "Lock \"['/org/freedesktop/secrets/collection/login']\" >/dev/null\n" +
          "\"$1\"; status=$?\n" + secrets +
          "SearchItems \"{'application': 'dev.lumra.ide', 'entry': 'openrouter_api_key'}\" > items.txt\n"
          "exit $status",
      "sh"};
  // The script writes items.txt to its working folder, so this puts it where the test looks for
  // it.
  setup.cwd = home.root();
  return setup;
}

TEST(SettingsBridge, LockedKeyringIsNeverAskedToUnlockAndSaysSoWhereTheKeyIsMissing) {
  TempHome home;
  const std::string locked = "The secret store is locked, so the API key cannot be read.";
  // The order of the requests gives the ids used below: 1 loads, 2 lists providers, 3 asks the
  // gateway, 4 saves a typed key and 5 saves without one.
  auto run = lumra::test::run_bridge(
      {{"settings_load"},
       {"ai_providers"},
       {"ai_complete", {{"provider", "openrouter"}, {"prompt", "p"}, {"cwd", home.root()}}},
       {"settings_save", {{"settings", {{"openrouter_api_key", "sk-typed"}, {"theme", "light"}}}}},
       {"settings_save", {{"settings", {{"theme", "dark"}}}}}},
      locked_keyring(home));
  // The page gets no key, and no prompt holds anything up; the lock is no setting.
  const Json loaded = Json::parse(run.outcome(1))["ok"];
  ASSERT_EQ(loaded["openrouter_api_key"], "") << run.errors;
  // The same number of fields as the defaults, so nothing about the lock has slipped into the
  // settings.
  EXPECT_EQ(loaded.size(), Json::parse(default_settings_json).size());
  // Where the key is missing, the lock is named instead.
  const Json gateway = Json::parse(run.outcome(2))["ok"].back();
  EXPECT_EQ(gateway["available"], false);
  EXPECT_EQ(gateway["detail"], locked);
  EXPECT_EQ(run.error(3), locked);
  // The file is written as the file had the key; the key's failure comes beside it.
  EXPECT_EQ(run.outcome(4), R"({"ok":{"key_error":"the secret store is locked"}})");
  // A save that brings no key has nothing to ask of the store, so the lock does not make it report
  // a failure.
  EXPECT_EQ(run.outcome(5), R"({"ok":null})");
  // The key typed in request 4 was refused by the store and must not turn up in the file instead.
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "");
  EXPECT_EQ(file_json(home)["theme"], "dark");
  EXPECT_EQ(file_json(home).size(), Json::parse(default_settings_json).size());
  // The key this run could not read is still stored, locked.
  EXPECT_NE(file_bytes(home / "items.txt").find("collection/login/"), std::string::npos)
      << file_bytes(home / "items.txt");
}

// Base for tests that need a working secret store. The lease is optional because it can be taken
// only once a store is known to be there, and it is then held until the test ends.
class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from here at once, before the lease is taken, and GoogleTest then leaves
    // out the test body.
    if (!SecretStoreLease::available()) GTEST_SKIP() << "needs the test session's secret store (scripts/session.sh)";
    lease.emplace();
  }
  TempHome home;
  std::optional<SecretStoreLease> lease;
};

TEST_F(SecretStoreTest, KeyInTheFileMovesToTheStore) {
  put_file(home.settings_file(), R"({"openrouter_api_key":"sk-from-file","theme":"light"})");
  {
    // Closed before the checks that follow, so the next session is a fresh one that knows only
    // what was stored.
    BridgeSession bridge(with_store(home));
    Json reply = reply_value(bridge.call("settings_load"));
    EXPECT_EQ(reply["openrouter_api_key"], "sk-from-file");
    EXPECT_EQ(reply["theme"], "light");
  }
  // The key has moved, not been copied: the store has it and the file's field is empty.
  EXPECT_EQ(stored_key(), "sk-from-file");
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "");
  EXPECT_EQ(file_json(home)["theme"], "light");

  BridgeSession next_run(with_store(home));
  // The file no longer has the key, so this answer can only come from the store.
  EXPECT_EQ(reply_value(next_run.call("settings_load"))["openrouter_api_key"], "sk-from-file");
}

TEST_F(SecretStoreTest, AnEmptyKeyClearsTheKeyThisRunKnew) {
  {
    BridgeSession bridge(with_store(home));
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-typed"}})"), ok(1, "null"));
  }
  EXPECT_EQ(stored_key(), "sk-typed");
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "");

  BridgeSession bridge(with_store(home));
  // This load teaches the session the key. The empty key saved next then means that the user
  // removed it, and the store is cleared.
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "sk-typed");
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":""}})"), ok(2, "null"));
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "");
}

TEST_F(SecretStoreTest, UnreachableStoreLeavesTheStoredKeyAlone) {
  {
    BridgeSession bridge(with_store(home));
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-stored"}})"), ok(1, "null"));
  }
  {
    // The load could not learn the key: the empty key it gives means "unknown".
    BridgeSession bridge(without_store(home));
    EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "");
    // No key is known and none is given, so there is nothing to store and nothing to report; the
    // typed key in the next call is what brings the failure.
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"light"}})"), ok(2, "null"));
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-typed"}})"),
              ok(3, unreachable_key));
    EXPECT_EQ(file_json(home)["openrouter_api_key"], "");
  }
  // Neither save reached the store, so the key from the first session is unchanged.
  EXPECT_EQ(stored_key(), "sk-stored");

  // With the store back, the stored key reaches the page again.
  BridgeSession bridge(with_store(home));
  // This session saves before it has loaded. Its missing key must not be taken as a wish to clear
  // the stored one.
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"dark"}})"), ok(1, "null"));
  EXPECT_EQ(stored_key(), "sk-stored");
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "sk-stored");
}

}  // namespace
