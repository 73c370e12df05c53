#include "window/close_guard.hpp"

#include <utility>

#include "platform/main_thread.hpp"

namespace lumra::window {

void CloseGuard::request(std::function<void()> go) {
  platform::check_main_thread();
  go_ = std::move(go);
  if (waiting_) return;
  waiting_ = true;
  const std::uint64_t asked = ++asked_;
  after_(answer_limit, [this, asked] {
    if (waiting_ && asked_ == asked) proceed();
  });
  ask_page_();
}

void CloseGuard::answered(CloseAnswer answer) {
  platform::check_main_thread();
  if (answer == CloseAnswer::asking) {
    // The user answers in their own time; a later request asks the page again.
    waiting_ = false;
    return;
  }
  proceed();
}

void CloseGuard::proceed() {
  waiting_ = false;
  if (auto go = std::exchange(go_, nullptr)) go();
}

}  // namespace lumra::window
