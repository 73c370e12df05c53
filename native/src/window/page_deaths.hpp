#pragma once
// What the window does when the page's web process dies: it loads the page again,
// with the reason on the address for the new page to tell the user, until the page
// has died three times within a minute.
//
//   PageDeaths deaths;                    // or PageDeaths(fake_clock) in a test
//   if (deaths.reload()) load(reload_address(start, PageDeath::crashed));
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace lumra::window {

enum class PageDeath { crashed, out_of_memory, ended };

class PageDeaths {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PageDeaths(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  // Notes one death now; false when it is the third within a minute.
  bool reload();

 private:
  std::function<Clock::time_point()> now_;
  std::deque<Clock::time_point> recent_;
};

// `start` (the page's own address) with the reason for the new page's boot.
std::string reload_address(std::string_view start, PageDeath death);

// The line for standard error.
std::string death_line(PageDeath death, bool reloading);

}  // namespace lumra::window
