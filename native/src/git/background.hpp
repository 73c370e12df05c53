#pragma once
// A read that runs on a short-lived thread of its own while the caller does
// another. A crash on that thread is written to the crash log and gives the
// fallback value, as a failed read of its kind would.
//
//   Background<bool> commit([&] { return has_head(top); }, false);   // may throw std::system_error
//   ...read something else here...
//   bool has_commits = commit.join();
#include <exception>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/crash.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace lumra::git {

template <class T>
class Background {
 public:
  // Throws std::system_error when the thread cannot be started.
  Background(std::function<T()> read, T fallback) : result_(std::move(fallback)) {
    thread_ = platform::start_thread([this, read = std::move(read)] {
      try {
        result_ = read();
      } catch (...) {
        crash::record_exception(std::current_exception());
      }
    });
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // A caller that leaves early still never leaves the thread running.
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }

  T join() {
    thread_.join();
    return std::move(result_);
  }

 private:
  T result_;
  std::thread thread_;
};

// The error text for a thread that could not be started.
inline std::string thread_failure(const std::system_error& error) {
  return platform::os_error_text(error.code().value());
}

}  // namespace lumra::git
