#pragma once
// A PageHost for in-process tests: records events, runs main-thread work inline.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app.hpp"

namespace lumra::test {

class RecordingHost : public PageHost {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  void run_on_main(std::function<void()> work) override { work(); }
  void pick_folder(std::string, std::function<void(std::optional<std::string>)> done) override {
    if (folder_answer_) done(*folder_answer_);
  }
  void request_restart() override {}

  // What the next folder chooser answers; unset leaves the answer channel unanswered.
  void answer_folder(std::optional<std::optional<std::string>> answer) { folder_answer_ = std::move(answer); }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::optional<std::optional<std::string>> folder_answer_;
};

}  // namespace lumra::test
