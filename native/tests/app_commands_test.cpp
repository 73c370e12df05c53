#include <gtest/gtest.h>

#include "main/app.hpp"
#include "support/core_process.hpp"

using lumra::Json;
using lumra::test::reply_for;
using lumra::test::run_bridge;

namespace {
Json info_with(const std::vector<std::string>& env) {
  auto run = run_bridge({R"({"id":1,"cmd":"app_info"})"}, env);
  auto line = reply_for(run, 1);
  EXPECT_FALSE(line.empty()) << run.errors;
  return Json::parse(line)["ok"];
}
}  // namespace

TEST(AppInfo, ReportsTheBuildAndTheEnvironment) {
  auto info = info_with({"HOME=/home/ana", "SHELL=/bin/fish", "-LUMRA_IDE_SELFTEST", "-APPIMAGE"});
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "home", "shell", "path", "selftest", "os", "updates"}));
  EXPECT_EQ(info["version"], "0.1.0-build.35");
  EXPECT_EQ(info["home"], "/home/ana");
  EXPECT_EQ(info["shell"], "/bin/fish");
  EXPECT_TRUE(info["path"].is_string());
  EXPECT_EQ(info["selftest"], false);
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["updates"], false);
}

TEST(AppInfo, FlagsArePresenceAndMissingValuesAreEmpty) {
  auto info = info_with({"-HOME", "SHELL=", "LUMRA_IDE_SELFTEST=", "APPIMAGE=/nowhere/at/all"});
  EXPECT_EQ(info["home"], "");
  EXPECT_EQ(info["shell"], "/bin/zsh");
  EXPECT_EQ(info["selftest"], true);
  EXPECT_EQ(info["updates"], true);
  EXPECT_EQ(info_with({"HOME=/bad\xff"})["home"], "");
}

TEST(UiLog, WritesOnePrefixedLineAsGiven) {
  auto run = run_bridge({R"({"id":1,"cmd":"ui_log","args":{"level":"warn","message":"first\nsecond  "}})",
                         R"({"id":2,"cmd":"ui_log","args":{"level":"whatever","message":""}})"});
  EXPECT_EQ(reply_for(run, 1), R"({"id":1,"ok":null})");
  EXPECT_EQ(reply_for(run, 2), R"({"id":2,"ok":null})");
  EXPECT_NE(run.errors.find("[ui:warn] first\nsecond  \n"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("[ui:whatever] \n"), std::string::npos);
}

TEST(BridgeDriver, UnknownNamesAndBadArgumentsHaveExactTexts) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {R"({"id":1,"cmd":"ui_Log","args":{}})", R"({"id":1,"err":"Command ui_Log not found"})"},
      {R"({"id":2,"cmd":"app_info ","args":{}})", R"({"id":2,"err":"Command app_info  not found"})"},
      {R"({"id":3,"cmd":"ui_log","args":{"message":"m"}})",
       R"({"id":3,"err":"invalid args `level` for command `ui_log`: command ui_log missing required key level"})"},
      {R"({"id":4,"cmd":"ui_log","args":{"level":1.5,"message":7}})",
       R"({"id":4,"err":"invalid args `level` for command `ui_log`: invalid type: floating point `1.5`, expected a string"})"},
      {R"({"id":5,"cmd":"ui_log","args":{"level":"info","message":null}})",
       R"({"id":5,"err":"invalid args `message` for command `ui_log`: invalid type: null, expected a string"})"},
      {R"({"id":6,"cmd":"ui_log","args":"text"})",
       R"({"id":6,"err":"invalid args `level` for command `ui_log`: command ui_log missing required key level"})"},
      {R"({"id":7,"cmd":"app_info","args":[1,2,3]})", nullptr},
      {R"({"id":8,"cmd":"pick_folder"})", R"({"id":8,"err":"receiving on a closed channel"})"},
  };
  std::vector<std::string> requests;
  for (const auto& c : cases) requests.push_back(c.request);
  auto run = run_bridge(requests);
  EXPECT_EQ(run.status, 0);
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].request);
    auto line = reply_for(run, i + 1);
    if (cases[i].reply)
      EXPECT_EQ(line, cases[i].reply);
    else
      EXPECT_TRUE(line.starts_with(R"({"id":7,"ok":{"version":)")) << line;
  }
}
