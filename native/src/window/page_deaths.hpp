#pragma once
// What the window does when the page's web process dies: it loads the page again,
// with the reason on the address for the new page to tell the user, until the page
// has died three times within a minute. Apart from the web view, which only tells
// of the death and does what the steps ask (window_page_death).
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

// One death after another, in order: a line on standard error; what was owed to
// the dead page is dropped at once, so that none of it reaches the next page; what
// the page owned ends on a thread of its own (ending waits for children), so that
// none of its terminals and runs meets the next page either; then, on the main
// thread, the page is loaded again, or the program gives up. Main thread.
class PageRecovery {
 public:
  struct Steps {
    std::function<void()> drop_owed;
    std::function<void()> end_owned;
    // Hands work to the main thread, from any thread.
    std::function<void(std::function<void()>)> on_main;
    std::function<void(PageDeath death)> reload;
    // The third death within a minute.
    std::function<void()> give_up;
  };

  explicit PageRecovery(Steps steps, std::function<PageDeaths::Clock::time_point()> now = PageDeaths::Clock::now)
      : steps_(std::move(steps)), deaths_(std::move(now)) {}

  void died(PageDeath death);

 private:
  Steps steps_;
  PageDeaths deaths_;
};

// `start` (the page's own address) with the reason for the new page's boot.
std::string reload_address(std::string_view start, PageDeath death);

// The line for standard error.
std::string death_line(PageDeath death, bool reloading);

}  // namespace lumra::window
