#pragma once
// The project watcher: one recursive watch at a time, its changes collected into
// batches and sent to the page as "fs:changed" and "git:changed".
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/app.hpp"
#include "core/poison.hpp"
#include "platform/watcher.hpp"

namespace lumra::fsops {

// The most distinct paths one batch names; beyond that it only says "overflow".
inline constexpr std::size_t batch_path_limit = 500;

// The folders an event path is made relative to: the root text as given, then its
// canonical form when that differs.
std::vector<std::string> watch_roots(const std::string& root);

// The pending changes of one watch.
class Batch {
 public:
  // Classifies one event path and records it. True when it counted as a change
  // (recorded, already present or absorbed by overflow), false when ignored.
  bool add(const std::vector<std::string>& roots, const std::string& path);
  // The kernel dropped events: the page has to re-read everything.
  void lose_events();

  bool empty() const { return paths_.empty() && !overflow_ && !git_; }
  const std::set<std::string>& paths() const { return paths_; }
  bool overflow() const { return overflow_; }
  bool git() const { return git_; }

 private:
  void record(const std::string& path);
  std::set<std::string> paths_;
  bool overflow_ = false;
  bool git_ = false;
};

// The batching thread's rules, apart from its thread, its clock and its channel,
// so that they can run against a clock of the caller's.
namespace batching {

using Clock = std::chrono::steady_clock;
struct TimedOut {};
struct Closed {};
using Received = std::variant<platform::WatchEvent, TimedOut, Closed>;
// The next watcher event, waiting until `deadline`, or without limit when none is given.
using Receive = std::function<Received(std::optional<Clock::time_point> deadline)>;
using Now = std::function<Clock::time_point()>;
using Emit = std::function<void(std::string_view event, const Json& payload)>;

// Collects events into batches until the channel closes (a pending batch is then
// dropped). While nothing is pending it waits without limit; while a batch is
// pending it waits in steps of 200 ms and sends the batch once 250 ms passed
// without a change or 1.5 s since the batch began. Lost events and the end of a
// set-up make the batch an overflow.
void collect(const Receive& receive, const Now& now, const Emit& emit, const std::vector<std::string>& roots,
             const std::string& root);

}  // namespace batching

class EventChannel;

// A live watch and its batching thread. Silencing or dropping it ends the
// batches: the thread sees its channel close, discards its pending batch and is
// waited for, so no event of this watch follows.
class ProjectWatcher {
 public:
  ProjectWatcher(std::unique_ptr<platform::RecursiveWatcher> watcher, std::shared_ptr<EventChannel> channel,
                 std::thread batching);
  ~ProjectWatcher();
  ProjectWatcher(const ProjectWatcher&) = delete;
  ProjectWatcher& operator=(const ProjectWatcher&) = delete;

  // Ends the batches and gives back the watcher, whose end (the kernel dropping
  // each of its watches) takes a while on a large tree.
  std::unique_ptr<platform::RecursiveWatcher> silence();

 private:
  std::unique_ptr<platform::RecursiveWatcher> watcher_;
  std::shared_ptr<EventChannel> channel_;
  std::thread batching_;
};

struct WatchState {
  Poisonable<std::unique_ptr<ProjectWatcher>> current;
  // A seam for tests: holds each new watch's set-up on the watcher's thread.
  platform::RecursiveWatcher::BeforeSetUp before_set_up;
};

// Watches `root` recursively and replaces the earlier watch; a failure leaves the
// earlier watch running. Only the root is checked before the reply: the folders
// below it are watched on the watcher's thread, and the watch's first batch, once
// they are, says that anything may have changed (as when events were lost).
std::expected<void, std::string> watch(App& app, WatchState& state, const std::string& root);

}  // namespace lumra::fsops
