#pragma once
// The page's web process died (a crash, the kernel's out-of-memory kill, an end by
// the API): the view tells `PageRecovery` (page_deaths.hpp) why, and does what its
// steps ask: loads the page again with the reason for its boot to show, or, after
// three deaths within a minute, says so in a message, and the program ends.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "window/page_deaths.hpp"

namespace lumra::window {

class PageDeathWatch {
 public:
  // `drop_owed` runs on the main thread as the death is seen; `end_owned` then on a
  // thread of its own (it waits for children), and the page comes back after it.
  PageDeathWatch(std::string start, std::function<void()> drop_owed, std::function<void()> end_owned);
  PageDeathWatch(const PageDeathWatch&) = delete;
  PageDeathWatch& operator=(const PageDeathWatch&) = delete;

  void attach(WebKitWebView* view);

 private:
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  std::string start_;
  WebKitWebView* view_ = nullptr;
  PageRecovery recovery_;
};

}  // namespace lumra::window
