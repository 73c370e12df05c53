// What a comment says runs on the main thread only ends the program when another
// thread calls it, naming the function (the tests turn the checks on; a release
// build leaves them off).
#include "platform/main_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/bridge.hpp"
#include "support/recording_host.hpp"
#include "window/close_guard.hpp"
#include "window/outbox.hpp"

namespace lumra {
namespace {

void on_another_thread(const std::function<void()>& call) { std::thread(call).join(); }

TEST(MainThreadDeathTest, ACallFromAnotherThreadEndsTheProgramNamingTheFunction) {
  // The process has threads (the runtime's): the child starts afresh instead of forking them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::RecordingHost host;
  App app(host);
  Bridge bridge(app, CommandTable());
  window::Outbox outbox;
  window::CloseGuard guard([] {}, [](std::chrono::milliseconds, std::function<void()>) {});
  const struct {
    std::string function;
    std::function<void()> call;
  } cases[] = {
      {"Bridge::dispatch", [&] { bridge.dispatch(CommandMessage{"app_info", Json::object(), false, [](Reply) {}}); }},
      {"Outbox::flush", [&] { outbox.flush([](std::string) {}); }},
      {"CloseGuard::request", [&] { guard.request([] {}); }},
      {"CloseGuard::answered", [&] { guard.answered(CloseAnswer::close); }},
  };
  platform::check_main_thread();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    EXPECT_DEATH(on_another_thread(c.call), c.function + ".* is for the main thread only");
  }
}

}  // namespace
}  // namespace lumra
