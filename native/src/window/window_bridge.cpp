#include "window/window_bridge.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "platform/main_thread.hpp"
#include "window/gobject.hpp"
#include "window/main_loop.hpp"
#include "window/window_automation.hpp"
#include "window/window_scheme.hpp"

namespace lumra::window {

// One reply owed to a postMessage promise. WebKit objects are touched on the
// main thread only, so a reply that is never sent is released there too.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    on_main([r = reply, c = context.release()] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }

  void send(Reply answer) {
    platform::check_main_thread();
    if (answer.ok) {
      // The page reads the text itself (page_text). Made from bytes, the ASCII text
      // becomes a one-byte string at a copy's cost; from a C string it took five
      // times longer.
      GBytesPtr bytes(g_bytes_new_static(answer.body.data(), answer.body.size()));
      GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context.get(), bytes.get()));
      webkit_script_message_reply_return_value(reply, value.get());
    } else {
      webkit_script_message_reply_return_error_message(reply, answer.body.c_str());
    }
    automation::reply_sent();
  }
};

namespace {

std::string json_text(std::string_view text) { return compact(Json(std::string(text))); }

// The page posts the text [cmd, args] (with reply) or [id, cmd, args] (without).
std::optional<Json> message_of(JSCValue* value, size_t parts) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  Json message = Json::parse(GCharPtr(jsc_value_to_string(value)).get(), nullptr, false);
  if (message.is_discarded() || !message.is_array() || message.size() != parts) return std::nullopt;
  if (!message[parts - 2].is_string()) return std::nullopt;
  return message;
}

}  // namespace

void PageBridge::attach(WebKitUserContentManager* content, WebKitWebView* view) {
  view_ = view;
  if (automation::offer_reply_handler()) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "lumra", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::lumra", G_CALLBACK(on_message_with_reply), this);
  }
  webkit_user_content_manager_register_script_message_handler(content, "lumraPost");
  g_signal_connect(content, "script-message-received::lumraPost", G_CALLBACK(on_posted_message), this);
  webkit_user_content_manager_register_script_message_handler(content, "lumraAck");
  g_signal_connect(content, "script-message-received::lumraAck", G_CALLBACK(on_acknowledged), this);
}

void PageBridge::send_event(std::string_view name, std::string_view payload_json) {
  if (outbox_.push_event(name, payload_json)) schedule_flush();
}

void PageBridge::send_event(std::string_view name, std::string_view payload_json, std::function<void()> settled) {
  if (outbox_.push_event(name, payload_json, std::move(settled))) schedule_flush();
}

void PageBridge::schedule_flush() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<PageBridge*>(self)->flush();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageBridge::flush() {
  bool more = outbox_.flush([this](std::string script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    automation::events_sent();
  });
  if (more) schedule_flush();
}

// A reply made on the main thread (quick commands, shell operations) goes out at
// once behind whatever is queued, instead of a main-loop turn later.
void PageBridge::send_reply(bool scheduling) {
  if (g_main_context_is_owner(g_main_context_default()))
    flush();
  else if (scheduling)
    schedule_flush();
}

// Each reply is owed to the page that made the call, and to no later one.
ReplyFn PageBridge::reply_through_outbox(std::shared_ptr<PendingReply> pending) {
  return [this, pending = std::move(pending), page = outbox_.page()](Reply answer) {
    send_reply(outbox_.push_action(
        [pending, answer = std::move(answer)]() mutable { pending->send(std::move(answer)); }, page));
  };
}

// A later page numbers its calls from 1 again: this id would be one of them.
ReplyFn PageBridge::reply_by_script(Json id) {
  return [this, id = std::move(id), page = outbox_.page()](Reply answer) {
    std::string item = "[\"r\"," + compact(id) + (answer.ok ? ",true," : ",false,") + json_text(answer.body) + "]";
    send_reply(outbox_.push_script_item(item, page));
  };
}

void PageBridge::handle_call(const std::string& name, Json args, const ReplyFn& reply, ReplyForm form) {
  Caller caller{context_.manifest.window.label, is_local(webkit_web_view_get_uri(view_))};
  if (auto refused = context_.grant.refuse(name, caller)) return reply({false, *refused});
  if (is_shell_operation(name)) return reply(shell_operation(name, args));
  if (automation::command(name, args, reply, host_)) return;
  if (!dispatcher_.dispatch(CommandMessage{name, std::move(args), false, reply, form}))
    reply({false, unknown_command_text(name)});
}

Reply PageBridge::shell_operation(const std::string& name, const Json& value) {
  try {
    Args args(name, value);
    if (name == op_listen) {
      outbox_.listen(args.text("event"), args.u64("id"));
    } else if (name == op_unlisten) {
      outbox_.unlisten(args.text("event"), args.u64("id"));
    } else if (name == op_start_dragging) {
      operations_.start_move();
    } else if (name == op_toggle_maximize) {
      operations_.toggle_maximize();
    } else {
      return {false, not_allowed_text(name)};
    }
    return {true, "null"};
  } catch (const DecodeError& error) {
    return {false, error.what()};
  }
}

gboolean PageBridge::on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  run_or_exit([&] {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    auto message = message_of(value, 2);
    if (!message) return pending->send({false, "invalid bridge message"});
    bridge->handle_call((*message)[0].get<std::string>(), std::move((*message)[1]),
                        bridge->reply_through_outbox(std::move(pending)), ReplyForm::page);
  });
  return TRUE;
}

void PageBridge::on_posted_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  run_or_exit([&] {
    auto message = message_of(webkit_javascript_result_get_js_value(result), 3);
    if (!message) return;
    bridge->handle_call((*message)[1].get<std::string>(), std::move((*message)[2]),
                        bridge->reply_by_script((*message)[0]), ReplyForm::json);
  });
}

// The page posts the tickets of the events it is done with, as a JSON array.
void PageBridge::on_acknowledged(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  run_or_exit([&] {
    if (!is_local(webkit_web_view_get_uri(bridge->view_))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    Json tickets = Json::parse(GCharPtr(jsc_value_to_string(value)).get(), nullptr, false);
    if (!tickets.is_array()) return;
    std::vector<std::uint64_t> numbers;
    for (const auto& ticket : tickets)
      if (ticket.is_number_unsigned()) numbers.push_back(ticket.get<std::uint64_t>());
    bridge->outbox_.settle(numbers);
  });
}

}  // namespace lumra::window
