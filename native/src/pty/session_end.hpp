#pragma once
// How a session that pty_kill or kill_all took out of the table reaches its
// reader: a wake-up beside the terminal in the reader's poll (a job the user
// detached may keep the terminal open for ever), and whether the exit the reader
// then reports carries the program's code.
#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "platform/fd.hpp"

namespace lumra::pty {

class SessionEnd {
 public:
  static std::expected<std::shared_ptr<SessionEnd>, std::string> make();
  explicit SessionEnd(platform::Fd wake) : wake_(std::move(wake)) {}

  // Readable once the session has ended.
  int wake() const { return wake_.get(); }
  void end(bool with_code);
  bool with_code() const { return with_code_; }

 private:
  platform::Fd wake_;
  std::atomic<bool> with_code_{false};
};

}  // namespace lumra::pty
