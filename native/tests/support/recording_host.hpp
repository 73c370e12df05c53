#pragma once
// A PageHost for in-process tests: records events, dialogs, restart requests, quit
// questions and close answers, runs main-thread work inline, and lets a test wait
// for what it records.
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
    std::lock_guard<std::mutex> hold(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
  }
  void run_on_main(std::function<void()> work) override { work(); }
  void pick_folder(std::string, std::function<void(std::optional<std::string>)> done) override {
    if (folder_answer_) done(*folder_answer_);
  }
  void request_restart() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++restarts_;
    changed_.notify_all();
  }
  // Answered at once with the button set by answer_dialogs(), else left unanswered.
  void message_dialog(MessageDialog dialog, std::function<void(std::string)> answered) override {
    std::optional<std::string> answer;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      dialogs_.push_back(dialog);
      answer = dialog_answer_;
      changed_.notify_all();
    }
    if (answer) answered(*answer);
  }
  // The page lets the work go unless keep_work() said otherwise.
  void confirm_quit(std::function<void()> go) override {
    bool keep;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ++quit_questions_;
      keep = keep_work_;
    }
    if (!keep) go();
  }
  void close_answered(CloseAnswer answer) override {
    std::lock_guard<std::mutex> hold(mutex_);
    close_answers_.push_back(answer);
  }

  // What the next folder chooser answers; unset leaves the answer channel unanswered.
  void answer_folder(std::optional<std::optional<std::string>> answer) { folder_answer_ = std::move(answer); }

  void answer_dialogs(std::optional<std::string> button) {
    std::lock_guard<std::mutex> hold(mutex_);
    dialog_answer_ = std::move(button);
  }
  void keep_work(bool keep) {
    std::lock_guard<std::mutex> hold(mutex_);
    keep_work_ = keep;
  }
  int quit_questions() {
    std::lock_guard<std::mutex> hold(mutex_);
    return quit_questions_;
  }
  std::vector<CloseAnswer> close_answers() {
    std::lock_guard<std::mutex> hold(mutex_);
    return close_answers_;
  }
  std::vector<MessageDialog> dialogs() {
    std::lock_guard<std::mutex> hold(mutex_);
    return dialogs_;
  }
  int restarts() {
    std::lock_guard<std::mutex> hold(mutex_);
    return restarts_;
  }
  // The dialogs once at least `count` were shown (a minute at most, so a fault fails
  // the test instead of hanging it).
  std::vector<MessageDialog> wait_for_dialogs(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::minutes(1), [&] { return dialogs_.size() >= count; });
    return dialogs_;
  }
  int wait_for_restarts(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::minutes(1), [&] { return restarts_ >= count; });
    return restarts_;
  }

  Events events() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  // Waits until `done` holds for the events so far, or `limit` passes; the events then.
  Events wait_for(const std::function<bool(const Events&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, limit, [&] { return done(events_); });
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Events events_;
  std::optional<std::optional<std::string>> folder_answer_;
  std::vector<MessageDialog> dialogs_;
  std::optional<std::string> dialog_answer_;
  int restarts_ = 0;
  bool keep_work_ = false;
  int quit_questions_ = 0;
  std::vector<CloseAnswer> close_answers_;
};

}  // namespace lumra::test
