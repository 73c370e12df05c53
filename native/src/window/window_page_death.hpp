#pragma once
// The page's web process died (a crash, the kernel's out-of-memory kill, an end by
// the API): a line on standard error, nothing still owed to the dead page reaches
// the next one, what it owned ends, and the page is loaded again with the reason
// for its boot to show. After three deaths within a minute a message says so
// instead, and the program ends.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

#include "window/page_deaths.hpp"

namespace lumra::window {

class PageRecovery {
 public:
  // `drop_owed` runs on the main thread as the death is seen; `end_owned` then on a
  // thread of its own (it waits for children), and the page comes back after it.
  PageRecovery(std::string start, std::function<void()> drop_owed, std::function<void()> end_owned)
      : start_(std::move(start)), drop_owed_(std::move(drop_owed)), end_owned_(std::move(end_owned)) {}
  PageRecovery(const PageRecovery&) = delete;
  PageRecovery& operator=(const PageRecovery&) = delete;

  void attach(WebKitWebView* view);

 private:
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  void died(PageDeath death);
  void come_back(bool reload, PageDeath death);

  std::string start_;
  std::function<void()> drop_owed_;
  std::function<void()> end_owned_;
  PageDeaths deaths_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace lumra::window
