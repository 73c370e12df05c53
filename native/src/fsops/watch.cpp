/*
 * Watches a project's folders and tells the page of changes in batches. The watcher's handler
 * sends events into an EventChannel; a batching thread takes them out in batching::collect,
 * gathers them in a Batch and emits it once changes pause or the batch grows old. ProjectWatcher
 * owns the watcher, the channel and the thread, and closing the channel is what ends the thread.
 * watch() builds a complete new set before it swaps it for the one in WatchState.
 */
#include "fsops/watch.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "fsops/fsops.hpp"
#include "fsops/paths.hpp"
#include "fsops/skipped_folders.hpp"
#include "core/crash.hpp"
#include "platform/fd.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"
#include "platform/utf8.hpp"

namespace lumra::fsops {

// An unbounded queue from the watcher's thread to the batching thread; closed
// when the watcher drops its handler or the watch is silenced.
class EventChannel {
 public:
  void send(platform::WatchEvent event) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // Events already sent are still received after the close.
  batching::Received receive(std::optional<batching::Clock::time_point> deadline) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Tested under the lock before and after each wait, so a send or close that came just before
    // the wait is not missed.
    auto arrived = [&] { return !queue_.empty() || closed_; };
    if (deadline)
      ready_.wait_until(hold, *deadline, arrived);
    else
      ready_.wait(hold, arrived);
    if (!queue_.empty()) {
      auto event = std::move(queue_.front());
      queue_.pop_front();
      return event;
    }
    if (closed_) return batching::Closed{};
    return batching::TimedOut{};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<platform::WatchEvent> queue_;
  bool closed_ = false;
};

namespace {

using batching::Clock;
using namespace std::chrono_literals;

// A pending batch is looked at again at least this often. With no further events, a lone change at
// 0 ms is checked at 200 ms, still under quiet_time, and goes out at about 400 ms.
constexpr auto wait_step = 200ms;
constexpr auto quiet_time = 250ms;
constexpr auto longest_batch = 1500ms;

struct PathNames {
  bool absolute = false;
  std::vector<std::string_view> names;  // ".." kept, "." and empty ones dropped
};

// The names are views into `path`, which has to outlive them. "/a/./b//c" gives absolute and a, b,
// c.
PathNames split_names(std::string_view path) {
  PathNames parts{path.starts_with('/'), {}};
  while (!path.empty()) {
    auto slash = path.find('/');
    auto name = path.substr(0, slash);
    if (!name.empty() && name != ".") parts.names.push_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The normal components of `path` below the first root that holds it, or of the
// whole path (and `outside` set) when none does.
std::vector<std::string_view> relative_names(const std::vector<std::string>& roots, std::string_view path,
                                             bool& outside) {
  PathNames whole = split_names(path);
  outside = true;
  std::size_t skip = 0;
  for (const auto& root : roots) {
    PathNames base = split_names(root);
    // The size test also guards std::equal, which reads as many names from the path as the root
    // has. Whole names are compared, so "/home/a" does not hold "/home/ab".
    if (base.absolute != whole.absolute || base.names.size() > whole.names.size()) continue;
    if (!std::equal(base.names.begin(), base.names.end(), whole.names.begin())) continue;
    outside = false;
    skip = base.names.size();
    break;
  }
  std::vector<std::string_view> names;
  for (auto at = whole.names.begin() + static_cast<std::ptrdiff_t>(skip); at != whole.names.end(); ++at)
    if (*at != "..") names.push_back(*at);
  return names;
}

// Held by the watcher's handler; closes the channel when the handler goes.
struct ChannelSender {
  std::shared_ptr<EventChannel> channel;
  ~ChannelSender() { channel->close(); }
};

Json changed(const std::string& root, const std::set<std::string>& paths, bool overflow) {
  Json payload = Json::object();
  payload["root"] = root;
  payload["paths"] = Json::array();
  for (const auto& path : paths) payload["paths"].push_back(path);
  payload["overflow"] = overflow;
  return payload;
}

// The two events are independent: a batch with only git changes sends just "git:changed", without
// paths, and one that overflowed sends "fs:changed" with an empty list and `overflow` true.
void flush(const batching::Emit& emit, const std::string& root, Batch taken) {
  if (!taken.paths().empty() || taken.overflow()) emit("fs:changed", changed(root, taken.paths(), taken.overflow()));
  if (taken.git()) emit("git:changed", changed(root, {}, false));
}

// A crash here is logged and ends only this watch's batches.
void run_batches(App& app, std::shared_ptr<EventChannel> channel, std::vector<std::string> roots, std::string root) {
  try {
    batching::collect([&](auto deadline) { return channel->receive(deadline); }, Clock::now,
                      [&](std::string_view event, const Json& payload) { app.emit(event, payload); }, roots, root);
  } catch (...) {
    crash::record_exception(std::current_exception());
  }
}

// Ends the watcher off the caller's thread, or here when no thread can start.
void end_aside(std::unique_ptr<platform::RecursiveWatcher> watcher) {
  // The closure owns the watcher before the thread starts, so when the start throws, unwinding
  // destroys the closure and the watcher with it.
  try {
    // Detached: it owns the watcher, whose handler holds only a share of the channel.
    platform::start_thread([watcher = std::move(watcher)]() mutable { watcher.reset(); }).detach();
  } catch (const std::system_error&) {
  }
}

}  // namespace

// Waits without a deadline while the batch is empty, and wakes every wait_step while it is not. A
// closed channel ends the loop at once, and a batch still pending then is dropped.
void batching::collect(const Receive& receive, const Now& now, const Emit& emit,
                       const std::vector<std::string>& roots, const std::string& root) {
  Batch batch;
  auto started = now();
  auto last_change = started;
  // `was_empty` has to be read before the batch changes: the first change sets `started`, from
  // which the batch's age counts, and each later one moves only `last_change`.
  auto note_change = [&](bool was_empty) {
    auto at = now();
    if (was_empty) started = at;
    last_change = at;
  };
  for (;;) {
    auto received = receive(batch.empty() ? std::nullopt : std::optional(now() + wait_step));
    if (std::holds_alternative<Closed>(received)) return;
    if (auto* event = std::get_if<platform::WatchEvent>(&received)) {
      if (event->kind == platform::WatchEvent::Kind::queue_overflow ||
          event->kind == platform::WatchEvent::Kind::set_up) {
        bool was_empty = batch.empty();
        batch.lose_events();
        note_change(was_empty);
      }
      for (const auto& path : event->paths) {
        bool was_empty = batch.empty();
        // A path the batch refuses leaves both times alone, so traffic in unwatched folders cannot
        // hold a batch back.
        if (batch.add(roots, path)) note_change(was_empty);
      }
    }
    auto at = now();
    // Under steady changes 100 ms apart the quiet time never comes, so the batch goes out at the
    // first check 1500 ms after its first change.
    if (batch.empty() || (at - last_change < quiet_time && at - started < longest_batch)) continue;
    flush(emit, root, std::exchange(batch, Batch{}));
  }
}

// Event paths may be spelled by the root as given or by its real path. A root "/home/p" linking to
// "/data/p" gives both; when canonical fails, only the given one is used.
std::vector<std::string> watch_roots(const std::string& root) {
  std::vector<std::string> roots{root};
  auto real = canonical(root);
  if (real && std::filesystem::path(*real) != std::filesystem::path(root)) roots.push_back(std::move(*real));
  return roots;
}

// True when the path counts as a change. ".git" is looked for at any depth and before the other
// filters: "lib/.git/index" sets only the git mark and records no path, while ".git/index.lock" is
// refused.
bool Batch::add(const std::vector<std::string>& roots, const std::string& path) {
  bool outside = false;
  auto names = relative_names(roots, path, outside);
  if (std::find(names.begin(), names.end(), ".git") != names.end()) {
    // git's own lock traffic would keep every batch alive.
    std::string last = names.empty() ? "" : platform::make_valid_utf8(names.back());
    if (last.size() >= 5 && last.ends_with(".lock")) return false;
    git_ = true;
    return true;
  }
  // Only the folders above the last name are tested, so an unwatched folder's own coming or going
  // is reported, but nothing inside it. The test for empty has to come first, as `end() - 1` needs
  // an element. Paths outside the roots are not filtered.
  if (!outside && !names.empty() &&
      std::any_of(names.begin(), names.end() - 1, [](std::string_view name) { return is_not_watched(name); }))
    return false;
  record(path);
  return true;
}

void Batch::record(const std::string& path) {
  // Once events are lost, no more paths are gathered in this batch; add still returns true, so
  // later changes go on extending the quiet time.
  if (overflow_) return;
  auto text = page_path(path);
  // At the limit a path already in the set still fits; only a new one turns the batch into an
  // overflow.
  if (paths_.size() < batch_path_limit || paths_.contains(text)) {
    paths_.insert(std::move(text));
    return;
  }
  lose_events();
}

// The git mark stays, so "git:changed" is still sent for this batch.
void Batch::lose_events() {
  overflow_ = true;
  paths_.clear();
}

ProjectWatcher::ProjectWatcher(std::unique_ptr<platform::RecursiveWatcher> watcher,
                               std::shared_ptr<EventChannel> channel, std::thread batching)
    : watcher_(std::move(watcher)), channel_(std::move(channel)), batching_(std::move(batching)) {}

ProjectWatcher::~ProjectWatcher() { silence(); }

// The close has to come before the join, since a thread with an empty batch waits without a
// deadline. After the join this watch emits nothing more. A second call is harmless: there is no
// thread to join and the watcher returned is null.
std::unique_ptr<platform::RecursiveWatcher> ProjectWatcher::silence() {
  channel_->close();
  if (batching_.joinable()) batching_.join();
  return std::move(watcher_);
}

std::expected<void, std::string> watch(App& app, WatchState& state, const std::string& root) {
  auto channel = std::make_shared<EventChannel>();
  // Shared because each ChannelSender closes the channel when destroyed: copies of the handler
  // hold the same one, and the close comes only with the last of them.
  auto sender = std::shared_ptr<ChannelSender>(new ChannelSender{channel});
  auto watcher = platform::RecursiveWatcher::create(
      [sender](std::expected<platform::WatchEvent, std::string> event) {
        // Watcher errors (a new folder that cannot be watched) are dropped.
        if (event) sender->channel->send(std::move(*event));
      },
      state.before_set_up);
  // Lets go of this function's share, so that the handler alone decides when the channel closes.
  sender.reset();
  // Failures from here to the swap leave `state` untouched, so the previous watch keeps running.
  if (!watcher) return std::unexpected(watcher.error());
  if (auto watching = (*watcher)->watch(root); !watching)
    return std::unexpected("cannot watch " + root + ": " + watching.error());

  // Events that arrive before this thread runs wait in the channel.
  std::thread batching;
  try {
    batching = platform::start_thread(
        [&app, channel, roots = watch_roots(root), root] { run_batches(app, channel, roots, root); });
  } catch (const std::system_error& error) {
    return platform::os_failure(error.code().value());
  }
  // Takes over the running thread before the lock is tried: if that fails, the destructor closes
  // the channel and joins, where destroying a joinable std::thread would end the process.
  auto next = std::make_unique<ProjectWatcher>(std::move(*watcher), channel, std::move(batching));

  std::unique_ptr<ProjectWatcher> previous;
  {
    auto current = state.current.lock();
    if (!current) return std::unexpected(current.error());
    previous = std::exchange(**current, std::move(next));
  }
  // The old watch falls silent outside the lock (its pending batch is never sent);
  // its set-up, if still going, and its watches end on a thread of their own.
  if (previous) end_aside(previous->silence());
  return {};
}

}  // namespace lumra::fsops
