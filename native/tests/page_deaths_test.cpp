// The page's deaths without a window: what each death does and in what order, and
// the page loaded again after each, telling it why, until the third within a minute.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "window/page_deaths.hpp"

namespace {

using lumra::window::PageDeath;
using lumra::window::PageDeaths;
using lumra::window::PageRecovery;
using std::chrono::seconds;

// Each step a death takes, with the thread it ran on; what is handed to the main
// thread waits until the test runs it there.
class Steps {
 public:
  PageRecovery::Steps steps() {
    return {[this] { note("drop what was owed"); }, [this] { note("end what it owned"); },
            [this](std::function<void()> work) {
              std::lock_guard hold(lock_);
              handed_.push_back(std::move(work));
              changed_.notify_all();
            },
            [this](PageDeath death) { note("reload " + reload_address("", death)); },
            [this] { note("give up"); }};
  }

  // Waits for the one piece of work handed to the main thread and runs it here.
  void run_handed() {
    std::function<void()> work;
    {
      std::unique_lock hold(lock_);
      changed_.wait(hold, [this] { return !handed_.empty(); });
      work = std::move(handed_.front());
      handed_.erase(handed_.begin());
    }
    work();
  }

  std::vector<std::string> taken() {
    std::lock_guard hold(lock_);
    return std::exchange(taken_, {});
  }

 private:
  void note(std::string step) {
    std::lock_guard hold(lock_);
    taken_.push_back(step + (std::this_thread::get_id() == main_ ? " (main)" : " (other)"));
  }

  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> taken_;
  std::vector<std::function<void()>> handed_;
};

TEST(PageRecovery, EachDeathDropsWhatWasOwedAtOnceThenEndsWhatThePageOwnedThenBringsItBack) {
  Steps steps;
  PageDeaths::Clock::time_point now{};
  PageRecovery recovery(steps.steps(), [&now] { return now; });
  const std::pair<PageDeath, const char*> deaths[] = {
      {PageDeath::crashed, "reload ?stopped=crashed (main)"},
      {PageDeath::out_of_memory, "reload ?stopped=memory (main)"},
      {PageDeath::ended, "give up (main)"},
  };
  for (const auto& [death, back] : deaths) {
    now += seconds(1);
    recovery.died(death);
    // What was owed goes before the death's handler returns, before anything else
    // the page could be sent; the page comes back only once what it owned has ended.
    std::vector<std::string> taken = steps.taken();
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.front(), "drop what was owed (main)");
    steps.run_handed();
    for (auto& step : steps.taken()) taken.push_back(step);
    EXPECT_EQ(taken, (std::vector<std::string>{"drop what was owed (main)", "end what it owned (other)", back}));
  }
}

TEST(PageDeaths, TheThirdDeathWithinAMinuteStopsTheReloading) {
  struct Case {
    std::vector<int> at;  // seconds after the first death
    std::vector<bool> reloads;
  };
  const Case cases[] = {
      {{0}, {true}},
      {{0, 1}, {true, true}},
      {{0, 1, 2}, {true, true, false}},
      {{0, 30, 59}, {true, true, false}},
      // A death a minute old no longer counts.
      {{0, 30, 60}, {true, true, true}},
      {{0, 59, 61, 62}, {true, true, true, false}},
      {{0, 100, 200, 300}, {true, true, true, true}},
  };
  for (const auto& [at, reloads] : cases) {
    PageDeaths::Clock::time_point now{};
    PageDeaths deaths([&now] { return now; });
    std::vector<bool> got;
    for (int second : at) {
      now = PageDeaths::Clock::time_point{} + seconds(second);
      got.push_back(deaths.reload());
    }
    EXPECT_EQ(got, reloads) << ::testing::PrintToString(at);
  }
}

TEST(PageDeaths, TheReasonTravelsOnTheAddressAndIntoTheLog) {
  const std::string start = "lumra://localhost/index.html";
  EXPECT_EQ(reload_address(start, PageDeath::crashed), start + "?stopped=crashed");
  EXPECT_EQ(reload_address(start, PageDeath::out_of_memory), start + "?stopped=memory");
  EXPECT_EQ(reload_address(start, PageDeath::ended), start + "?stopped=ended");
  EXPECT_EQ(death_line(PageDeath::crashed, true), "the page's web process ended (it crashed); loading the page again");
  EXPECT_EQ(death_line(PageDeath::out_of_memory, false),
            "the page's web process ended (it ran out of memory); three times within a minute, so not loading it again");
}

}  // namespace
