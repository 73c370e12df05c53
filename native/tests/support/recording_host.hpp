#pragma once
// A PageHost for in-process tests: records events, runs main-thread work inline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"

namespace lumra::test {

class RecordingHost : public PageHost {
 public:
  // Event name and payload JSON, in the order they were emitted.
  using Events = std::vector<std::pair<std::string, std::string>>;

  void emit(std::string_view event, std::string payload) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    }
    arrived_.notify_all();
  }
  void run_on_main(std::function<void()> work) override { work(); }
  void pick_folder(std::string, std::function<void(std::optional<std::string>)> done) override {
    if (folder_answer_) done(*folder_answer_);
  }
  void request_restart() override {}

  // What the next folder chooser answers; unset leaves the answer channel unanswered.
  void answer_folder(std::optional<std::optional<std::string>> answer) { folder_answer_ = std::move(answer); }

  Events events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  // Waits until `done` holds for the events so far, or `limit` passes; the events then.
  Events wait_for(const std::function<bool(const Events&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    arrived_.wait_for(hold, limit, [&] { return done(events_); });
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  Events events_;
  std::optional<std::optional<std::string>> folder_answer_;
};

}  // namespace lumra::test
