// Closing the window asks the page first: its answer, its silence within the limit,
// and requests that come while it is asked, against a clock the test moves.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "window/close_guard.hpp"

namespace {

using lumra::CloseAnswer;
using lumra::window::CloseGuard;
using std::chrono::milliseconds;

// A clock that moves only when the test says so.
class Clock {
 public:
  void after(milliseconds delay, std::function<void()> work) { timers_.push_back({now_ + delay, std::move(work)}); }
  void advance(milliseconds by) {
    now_ += by;
    // By index: work that runs may set a timer of its own.
    for (std::size_t i = 0; i < timers_.size(); ++i)
      if (timers_[i].work && timers_[i].due <= now_) std::exchange(timers_[i].work, nullptr)();
  }

 private:
  struct Timer {
    milliseconds due;
    std::function<void()> work;
  };
  milliseconds now_{0};
  std::vector<Timer> timers_;
};

struct World {
  Clock clock;
  int asked = 0;
  std::vector<std::string> done;
  CloseGuard guard{[this] { ++asked; }, [this](milliseconds delay, std::function<void()> work) {
                     clock.after(delay, std::move(work));
                   }};
  std::function<void()> go(std::string name) {
    return [this, name] { done.push_back(name); };
  }
};

constexpr milliseconds just_before = CloseGuard::answer_limit - milliseconds(1);

TEST(CloseGuard, ThePageIsAskedOnceAndItsAnswerOrItsSilenceDecides) {
  struct Case {
    const char* what;
    std::function<void(World&)> then;
    std::vector<std::string> done;
  };
  const std::vector<Case> cases = {
      {"nothing unsaved: closes at once",
       [](World& w) { w.guard.answered(CloseAnswer::close); },
       {"quit"}},
      {"silent until the limit: closes then",
       [](World& w) {
         w.clock.advance(just_before);
         EXPECT_TRUE(w.done.empty());
         w.clock.advance(milliseconds(1));
       },
       {"quit"}},
      {"asking: the limit no longer counts, the user's agreement closes",
       [](World& w) {
         w.guard.answered(CloseAnswer::asking);
         w.clock.advance(std::chrono::minutes(10));
         EXPECT_TRUE(w.done.empty());
         w.guard.answered(CloseAnswer::close);
       },
       {"quit"}},
      {"asking and the user keeps the work: nothing closes",
       [](World& w) {
         w.guard.answered(CloseAnswer::asking);
         w.clock.advance(std::chrono::minutes(10));
       },
       {}},
      {"an answer after the limit ran out closes nothing more",
       [](World& w) {
         w.clock.advance(CloseGuard::answer_limit);
         w.guard.answered(CloseAnswer::close);
       },
       {"quit"}},
      {"the limit after the answer closes nothing more",
       [](World& w) {
         w.guard.answered(CloseAnswer::close);
         w.clock.advance(CloseGuard::answer_limit);
       },
       {"quit"}},
  };
  for (const auto& c : cases) {
    World w;
    w.guard.request(w.go("quit"));
    EXPECT_EQ(w.asked, 1) << c.what;
    EXPECT_TRUE(w.done.empty()) << c.what;
    c.then(w);
    EXPECT_EQ(w.done, c.done) << c.what;
    EXPECT_EQ(w.asked, 1) << c.what;
  }
}

TEST(CloseGuard, ASecondRequestWhileThePageIsAskedAsksNothingMoreAndTheLatestDecides) {
  World w;
  w.guard.request(w.go("restart"));
  w.clock.advance(milliseconds(2000));
  w.guard.request(w.go("quit"));
  EXPECT_EQ(w.asked, 1);
  // The first request's limit holds: a second one does not put the close off.
  w.clock.advance(milliseconds(1000));
  EXPECT_EQ(w.done, std::vector<std::string>{"quit"});
  w.clock.advance(CloseGuard::answer_limit);
  EXPECT_EQ(w.done, std::vector<std::string>{"quit"});
}

TEST(CloseGuard, ARequestWhileTheUserIsAskedAsksThePageAgainUnderALimitOfItsOwn) {
  World w;
  w.guard.request(w.go("quit"));
  w.clock.advance(milliseconds(2000));
  w.guard.answered(CloseAnswer::asking);
  w.guard.request(w.go("quit"));
  EXPECT_EQ(w.asked, 2);
  // A page that stops answering while it asks: the first request's limit, answered, does
  // not count; the second one's does.
  w.clock.advance(milliseconds(1000));
  EXPECT_TRUE(w.done.empty());
  w.clock.advance(just_before - milliseconds(1000));
  EXPECT_TRUE(w.done.empty());
  w.clock.advance(milliseconds(1));
  EXPECT_EQ(w.done, std::vector<std::string>{"quit"});

  // A live page answers that the question shows already: nothing closes.
  w.guard.request(w.go("quit"));
  EXPECT_EQ(w.asked, 3);
  w.guard.answered(CloseAnswer::asking);
  w.clock.advance(std::chrono::minutes(10));
  EXPECT_EQ(w.done, std::vector<std::string>{"quit"});
}

TEST(CloseGuard, AnAnswerThatFollowsNoRequestClosesNothing) {
  World w;
  w.guard.answered(CloseAnswer::close);
  w.guard.answered(CloseAnswer::asking);
  EXPECT_TRUE(w.done.empty());

  // Nor does one after its request was settled; a new request starts afresh.
  w.guard.request(w.go("restart"));
  w.guard.answered(CloseAnswer::close);
  w.guard.answered(CloseAnswer::close);
  EXPECT_EQ(w.done, std::vector<std::string>{"restart"});
  w.guard.request(w.go("quit"));
  EXPECT_EQ(w.asked, 2);
  w.clock.advance(CloseGuard::answer_limit);
  EXPECT_EQ(w.done, (std::vector<std::string>{"restart", "quit"}));
}

}  // namespace
