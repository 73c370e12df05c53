// The work queues: a job may push work from its own destruction, both when it has
// run and when shutdown drops it unstarted.
#include "platform/runtime.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

namespace {

using lumra::platform::WorkQueue;
using namespace std::chrono_literals;

constexpr auto patience = 30s;

// Runs `last` when the job holding it is destroyed.
struct OnDestruction {
  std::function<void()> last;
  ~OnDestruction() { last(); }
};

// A job that pushes `next` onto `queue` as it is destroyed.
std::function<void()> pushing_when_destroyed(WorkQueue& queue, std::function<void()> next) {
  std::shared_ptr<OnDestruction> held(new OnDestruction{[&queue, next] { queue.push(next); }});
  return [held] {};
}

TEST(WorkQueue, AJobThatRanMayPushWorkAsItIsDestroyed) {
  for (unsigned fixed : {1u, 0u}) {
    SCOPED_TRACE(fixed ? "fixed" : "elastic");
    WorkQueue queue(fixed, 1, 10);
    std::promise<void> ran;
    queue.push(pushing_when_destroyed(queue, [&ran] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(patience), std::future_status::ready);
  }
}

TEST(WorkQueue, AJobDroppedAtShutdownMayPushWorkAsItIsDestroyed) {
  bool dropped_ran = false;
  {
    WorkQueue queue(1, 0, 0);
    std::promise<void> started, release;
    queue.push([&] {
      started.set_value();
      release.get_future().wait();
    });
    started.get_future().wait();
    queue.push(pushing_when_destroyed(queue, [&] { dropped_ran = true; }));
    queue.push([&] { dropped_ran = true; });
    auto shutdown = std::async(std::launch::async, [&] { queue.shutdown(); });
    EXPECT_EQ(shutdown.wait_for(patience), std::future_status::ready);
    release.set_value();
  }
  EXPECT_FALSE(dropped_ran);
}

}  // namespace
