#pragma once
// Keeps a session's reader at the page's pace: the reader pauses before its next
// read while more than `unsettled_limit` bytes of output have been sent but not yet
// acknowledged, so a program that outruns the page blocks in its own write.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace lumra::pty {

inline constexpr std::size_t unsettled_limit = 256 * 1024;

class OutputGate {
 public:
  // Reader: waits until it may read again.
  void wait_for_page();
  void sent(std::size_t bytes);
  // Any thread: the page is done with that many bytes.
  void settled(std::size_t bytes);
  // The session is gone: nothing waits for the page any more.
  void open_for_good();
  bool may_read();

  // While a write waits for room in the terminal's input queue, the reader does
  // not wait for the page: the page's acknowledgements come through the thread
  // that is writing, and a program that echoes its input must keep its output
  // flowing or the write would wait on its own echo.
  class WriteWait {
   public:
    explicit WriteWait(OutputGate& gate);
    ~WriteWait();
    WriteWait(const WriteWait&) = delete;
    WriteWait& operator=(const WriteWait&) = delete;

   private:
    OutputGate& gate_;
  };

 private:
  bool may_read_locked() const { return open_ || writers_ > 0 || unsettled_ <= unsettled_limit; }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t unsettled_ = 0;
  int writers_ = 0;
  bool open_ = false;
};

}  // namespace lumra::pty
