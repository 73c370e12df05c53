// settings_load and settings_save through build/lumra-bridge: exact replies and
// error texts, the migration of linked paths, and the gateway key in a real
// secret store (the test session's keyring) or with the store out of reach.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/args.hpp"
#include "support/settings_support.hpp"

namespace fs = std::filesystem;
using lumra::Json;
using lumra::test::BridgeSession;
using lumra::test::default_settings_json;
using lumra::test::file_bytes;
using lumra::test::put_file;
using lumra::test::SecretStoreLease;
using lumra::test::SettingsHome;
using lumra::test::stored_key;

namespace {

const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/lumra-no-bus";
const std::string unreachable_error = "cannot write settings: Could not connect: No such file or directory";

std::vector<std::string> without_store(const SettingsHome& home) {
  auto env = home.env();
  env.push_back(no_bus);
  return env;
}

std::string ok(int id, const std::string& value) { return "{\"id\":" + std::to_string(id) + ",\"ok\":" + value + "}"; }
std::string err(int id, const std::string& text) {
  return "{\"id\":" + std::to_string(id) + ",\"err\":" + Json(text).dump() + "}";
}

Json file_json(const SettingsHome& home) { return Json::parse(file_bytes(home.settings_file())); }

Json reply_value(const std::string& line) { return Json::parse(line).at("ok"); }

std::string invalid(const std::string& detail) {
  return "invalid args `settings` for command `settings_save`: " + detail;
}

TEST(SettingsBridge, RepliesAndErrorTexts) {
  SettingsHome home;
  BridgeSession bridge(without_store(home));
  EXPECT_EQ(bridge.call("settings_load"), ok(1, default_settings_json));
  EXPECT_FALSE(fs::exists(home.settings_file()));

  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"light","extra":1}})"), ok(2, "null"));
  const std::string saved = file_bytes(home.settings_file());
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
  int id = 3;
  for (const auto& [args, text] : rejected) {
    EXPECT_EQ(bridge.call("settings_save", args), err(id++, text)) << args;
    EXPECT_EQ(file_bytes(home.settings_file()), saved) << args;
  }

  // A partial record stands for a whole one with defaults elsewhere.
  Json expected = Json::parse(default_settings_json);
  expected["theme"] = "light";
  EXPECT_EQ(bridge.call("settings_load"), ok(id++, lumra::compact(expected)));
  EXPECT_EQ(file_json(home), expected);
}

TEST(SettingsBridge, SaveReportsAFolderThatCannotBeCreated) {
  SettingsHome home;
  put_file(home.root() / "plain", "");
  auto env = without_store(home);
  env.push_back("XDG_DATA_HOME=" + (home.root() / "plain").string());
  BridgeSession bridge(env);
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{}})"),
            err(1, "cannot create " + (home.root() / "plain/dev.lumra.ide").string() +
                       ": Not a directory (os error 20)"));
  EXPECT_EQ(bridge.call("settings_load"), ok(2, default_settings_json));
}

TEST(SettingsBridge, LoadMigratesLinkedPathsAndRewritesTheFile) {
  SettingsHome home;
  const fs::path real = fs::canonical(home.root()) / "real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home.root() / "link");
  fs::create_directory_symlink(real, home.root() / "other-link");
  const std::string link = (home.root() / "link").string(), other = (home.root() / "other-link").string();
  const std::string gone = (home.root() / "." / "gone").string();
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
  const std::string gone_resolved = (fs::canonical(home.root()) / "gone").string();
  EXPECT_EQ(reply["projects"], Json::parse(Json::array({{{"path", real.string()}, {"name", "first"}},
                                                         {{"path", gone_resolved}, {"name", "gone"}}})
                                               .dump()));
  EXPECT_EQ(reply["active_project"], real.string());
  EXPECT_EQ(reply["claude_sessions"], Json({{real.string(), "B"}}));
  // Two links to one folder: the smaller old key wins.
  EXPECT_EQ(reply["ai_tabs"], Json({{real.string(), link < other ? "L" : "O"}}));
  EXPECT_EQ(file_json(home), reply);
}

TEST(SettingsBridge, UnreachableStoreKeepsTheFilesKey) {
  SettingsHome home;
  put_file(home.settings_file(), R"({"openrouter_api_key":"sk-from-file"})");
  BridgeSession bridge(without_store(home));
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "sk-from-file");
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "sk-from-file");

  // A key typed now never reaches the file; the other settings are saved.
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-typed","theme":"light"}})"),
            err(2, unreachable_error));
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "sk-from-file");
  EXPECT_EQ(file_json(home)["theme"], "light");
  EXPECT_EQ(lumra::test::file_mode(home.settings_file()), 0600u);
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SecretStoreLease::available()) GTEST_SKIP() << "needs the test session's secret store (scripts/session.sh)";
    lease.emplace();
  }
  SettingsHome home;
  std::optional<SecretStoreLease> lease;
};

TEST_F(SecretStoreTest, KeyInTheFileMovesToTheStore) {
  put_file(home.settings_file(), R"({"openrouter_api_key":"sk-from-file","theme":"light"})");
  {
    BridgeSession bridge(home.env());
    Json reply = reply_value(bridge.call("settings_load"));
    EXPECT_EQ(reply["openrouter_api_key"], "sk-from-file");
    EXPECT_EQ(reply["theme"], "light");
  }
  EXPECT_EQ(stored_key(), "sk-from-file");
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "");
  EXPECT_EQ(file_json(home)["theme"], "light");

  BridgeSession next_run(home.env());
  EXPECT_EQ(reply_value(next_run.call("settings_load"))["openrouter_api_key"], "sk-from-file");
}

TEST_F(SecretStoreTest, AnEmptyKeyClearsTheKeyThisRunKnew) {
  {
    BridgeSession bridge(home.env());
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-typed"}})"), ok(1, "null"));
  }
  EXPECT_EQ(stored_key(), "sk-typed");
  EXPECT_EQ(file_json(home)["openrouter_api_key"], "");

  BridgeSession bridge(home.env());
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "sk-typed");
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":""}})"), ok(2, "null"));
  EXPECT_EQ(stored_key(), std::nullopt);
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "");
}

TEST_F(SecretStoreTest, UnreachableStoreLeavesTheStoredKeyAlone) {
  {
    BridgeSession bridge(home.env());
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-stored"}})"), ok(1, "null"));
  }
  {
    // The load could not learn the key: the empty key it gives means "unknown".
    BridgeSession bridge(without_store(home));
    EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "");
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"light"}})"), ok(2, "null"));
    EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"openrouter_api_key":"sk-typed"}})"),
              err(3, unreachable_error));
    EXPECT_EQ(file_json(home)["openrouter_api_key"], "");
  }
  EXPECT_EQ(stored_key(), "sk-stored");

  // With the store back, the stored key reaches the page again.
  BridgeSession bridge(home.env());
  EXPECT_EQ(bridge.call("settings_save", R"({"settings":{"theme":"dark"}})"), ok(1, "null"));
  EXPECT_EQ(stored_key(), "sk-stored");
  EXPECT_EQ(reply_value(bridge.call("settings_load"))["openrouter_api_key"], "sk-stored");
}

}  // namespace
