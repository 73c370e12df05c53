#pragma once
// The page's bridge in the window: commands and shell operations in (checked
// against the permission grant), replies and events out through one FIFO, so a
// reply never overtakes the events its command sent before it.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge.hpp"
#include "window/app_context.hpp"
#include "window/outbox.hpp"

namespace lumra::window {

struct PendingReply;

// The window operations the page may ask for (shell operations).
struct WindowOperations {
  std::function<void()> start_move;
  std::function<void()> toggle_maximize;
};

class PageBridge {
 public:
  PageBridge(const AppContext& context, Bridge& dispatcher, PageHost& host, WindowOperations operations)
      : context_(context), dispatcher_(dispatcher), host_(host), operations_(std::move(operations)) {}
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Registers the page's message handlers on `content`; scripts go to `view`.
  void attach(WebKitUserContentManager* content, WebKitWebView* view);
  // Any thread.
  void send_event(std::string_view name, std::string_view payload_json);
  // As send_event; `settled` runs once the page acknowledges the event (see Outbox).
  void send_event(std::string_view name, std::string_view payload_json, std::function<void()> settled);
  // A new document has none of the old one's listeners.
  void forget_listeners() { outbox_.forget_listeners(); }
  // The page's process died: nothing still owed to it reaches the next page.
  void drop_page() { outbox_.drop_page(); }

 private:
  static gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                        gpointer self);
  static void on_posted_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_acknowledged(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  void handle_call(const std::string& name, Json args, const ReplyFn& reply, ReplyForm form);
  Reply shell_operation(const std::string& name, const Json& value);
  ReplyFn reply_through_outbox(std::shared_ptr<PendingReply> pending);
  ReplyFn reply_by_script(Json id);
  void send_reply(bool scheduling);
  void schedule_flush();
  void flush();

  const AppContext& context_;
  Bridge& dispatcher_;
  PageHost& host_;
  WindowOperations operations_;
  WebKitWebView* view_ = nullptr;
  Outbox outbox_;
};

}  // namespace lumra::window
