// The page's deaths without a window: the page is loaded again after each, telling
// it why, until the third death within a minute.
#include <gtest/gtest.h>

#include <vector>

#include "window/page_deaths.hpp"

namespace {

using lumra::window::PageDeath;
using lumra::window::PageDeaths;
using std::chrono::seconds;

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
