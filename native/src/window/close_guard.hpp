#pragma once
// Whether the window may close now. A tab of the page may hold unsaved work, so a
// close request goes to the page first, which answers at once: `close` (nothing to
// lose) or `asking` (it asks the user, and answers `close` later if they let the
// work go). A page that gives no answer within `answer_limit` is hung or gone, and
// the window closes as it would without one. Main thread only.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/app.hpp"

namespace lumra::window {

class CloseGuard {
 public:
  static constexpr std::chrono::milliseconds answer_limit{3000};
  // Runs `work` once `delay` has passed, on this thread.
  using After = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

  // `ask_page` sends the page one close request.
  CloseGuard(std::function<void()> ask_page, After after) : ask_page_(std::move(ask_page)), after_(std::move(after)) {}

  // `go` runs once the page agrees or stays silent. The latest request decides what
  // an agreement does (a restart, or closing the window); while the page is asked,
  // another request asks nothing more.
  void request(std::function<void()> go);
  // An answer that follows no request closes nothing.
  void answered(CloseAnswer answer);

 private:
  void proceed();

  std::function<void()> ask_page_;
  After after_;
  std::function<void()> go_;
  bool waiting_ = false;
  // Numbers the requests the page was asked about: a limit that runs out after its
  // request was answered finds a later number, or no wait at all.
  std::uint64_t asked_ = 0;
};

}  // namespace lumra::window
