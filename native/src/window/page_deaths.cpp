/*
 * Decides once per death whether to load the page again, then carries that verdict through a
 * helper thread back to the main thread, so the log line and the last step agree. The reason for
 * the death supplies both the log's words and the key in the reload address.
 */
#include "window/page_deaths.hpp"

#include <cstdio>
#include <system_error>

#include "platform/main_thread.hpp"
#include "platform/thread.hpp"

namespace lumra::window {
namespace {

constexpr auto window = std::chrono::minutes(1);
constexpr std::size_t deaths_to_give_up = 3;

// The page reads the key; the words are for the log.
struct Reason {
  std::string_view key;
  std::string_view words;
};

Reason reason(PageDeath death) {
  switch (death) {
    case PageDeath::out_of_memory:
      return {"memory", "it ran out of memory"};
    case PageDeath::ended:
      return {"ended", "it was ended"};
    case PageDeath::crashed:
      break;
  }
  // Also the result for a value outside the enum.
  return {"crashed", "it crashed"};
}

}  // namespace

bool PageDeaths::reload() {
  // Old deaths go before the new one is counted, and one exactly a minute old no longer counts:
  // deaths at 0, 30 and 60 seconds still reload, at 0, 30 and 59 they do not.
  const auto now = now_();
  while (!recent_.empty() && now - recent_.front() >= window) recent_.pop_front();
  recent_.push_back(now);
  return recent_.size() < deaths_to_give_up;
}

void PageRecovery::died(PageDeath death) {
  platform::check_main_thread();
  const bool reload = deaths_.reload();
  std::fprintf(stderr, "%s\n", death_line(death, reload).c_str());
  steps_.drop_owed();
  // Runs after died has returned, so this object must outlive the detached thread and the work it
  // posts.
  auto finish = [this, reload, death] {
    steps_.end_owned();
    steps_.on_main([this, reload, death] { reload ? steps_.reload(death) : steps_.give_up(); });
  };
  try {
    platform::start_thread(finish).detach();
  } catch (const std::system_error&) {
    // Without a thread the same steps run here: the main thread waits for them, but recovery still
    // completes.
    finish();
  }
}

std::string reload_address(std::string_view start, PageDeath death) {
  // `start` must have no query of its own, as the "?" is simply appended.
  return std::string(start) + "?stopped=" + std::string(reason(death).key);
}

std::string death_line(PageDeath death, bool reloading) {
  std::string line = "the page's web process ended (" + std::string(reason(death).words) + ")";
  // The wording repeats `window` and `deaths_to_give_up`, so change them together.
  return line + (reloading ? "; loading the page again" : "; three times within a minute, so not loading it again");
}

}  // namespace lumra::window
