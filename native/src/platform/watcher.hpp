#pragma once
// A recursive file-system watcher over inotify: one folder and every folder
// below it, also folders that appear later. Folder links are followed; each folder
// is watched once, under the path it was first reached by, so link loops and
// fan-outs of links cost nothing. No folder on a virtual file system is watched,
// and at most 100,000 folders are (one warning line on standard error says so).
// The folders below a root are watched on the watcher's own thread, so that a
// large tree never holds up the caller.
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::platform {

struct WatchEvent {
  // Only changes: opens and reads are never reported.
  enum class Kind {
    created,
    written,
    closed_after_write,
    attributes,
    removed,
    moved_away,
    moved_in,
    queue_overflow,
    set_up
  };
  Kind kind;
  bool is_dir = false;
  // The absolute path under the root text given to watch(). Empty for
  // queue_overflow (the kernel dropped events) and set_up (a root's tree is
  // watched now; what changed while it was being set up went unreported): anything
  // may have changed.
  std::vector<std::string> paths;
};

class RecursiveWatcher {
 public:
  // Called on the watcher's own thread for every event, and with a text for a
  // failure that happens after set-up (a new folder that cannot be watched).
  using Handler = std::function<void(std::expected<WatchEvent, std::string>)>;
  // A seam for tests: runs on the watcher's thread before it sets up a root's
  // tree, and returns at the latest when the token asks it to stop.
  using BeforeSetUp = std::function<void(std::stop_token)>;

  static std::expected<std::unique_ptr<RecursiveWatcher>, std::string> create(Handler handler,
                                                                               BeforeSetUp before_set_up = {});
  // Stops the thread, also in the middle of a set-up; the handler is destroyed
  // with the watcher.
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

  // Watches `root` before returning, and everything below it on the watcher's
  // thread, which then reports set_up and only then the events that followed.
  // Fails when the root cannot be watched (also for the system's limit on
  // watches); folders below that cannot be read are passed over, and when the
  // limit is reached below, what is watched by then stays (one line on standard
  // error says so).
  std::expected<void, std::string> watch(std::string_view root);

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumra::platform
