#include "window/window_automation.hpp"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/json_writer.hpp"
#include "platform/main_thread.hpp"
#include "platform/thread.hpp"
#include "window/gobject.hpp"
#include "window/window_colour.hpp"

namespace lumra::window::automation {
namespace {

struct Session {
  WebKitWebView* const* view;
  const manifest::Context* manifest;
};

void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  const auto& started = *static_cast<const Session*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, started.manifest->product_name.c_str());
  const auto& v = started.manifest->version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                     return *static_cast<const Session*>(s)->view;
                   }),
                   data);
}

// {event, count, size, rate?, main?}: a thread of ours (the main thread itself
// with `main` true) sends `count` events {seq, data} with `size` bytes of data,
// `rate` a second (as fast as it can without), then replies {sent}.
void emit_many(const Json& value, const Args& args, const ReplyFn& reply, PageHost& host) {
  std::string event = args.text("event");
  auto count = args.u32("count");
  auto size = args.u32("size");
  std::uint32_t rate = value.contains("rate") ? args.u32("rate") : 0;
  auto emit_all = [&host, event, count, size, rate, reply] {
    std::string data(size, 'x');
    auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < count; ++i) {
      if (rate) std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000LL * i / rate));
      host.emit(event, "{\"seq\":" + std::to_string(i) + ",\"data\":\"" + data + "\"}");
    }
    reply({true, "{\"sent\":" + std::to_string(count) + "}"});
  };
  if (value.contains("main") && args.boolean("main"))
    emit_all();
  else
    platform::start_thread(std::move(emit_all)).detach();  // detached: the window's host lives until the exit
}

// While the benchmark asks: when each command arrived, when its reply and when
// each batch of events was handed to WebKit (monotonic microseconds, main thread
// only), so that a round trip of sequential calls splits into the native side's
// part and the rest.
struct Timings {
  std::vector<std::int64_t> arrived;
  std::vector<std::int64_t> replied;
  std::vector<std::int64_t> delivered;
};
std::optional<Timings> timings;

// {record: true} starts noting; {record: false} stops and replies {arrived, replied, delivered}.
void record_arrivals(const Args& args, const ReplyFn& reply) {
  if (args.boolean("record")) {
    timings.emplace();
    reply({true, "null"});
  } else {
    Timings noted = std::exchange(timings, std::nullopt).value_or(Timings{});
    reply({true, compact_ascii(Json{{"arrived", noted.arrived}, {"replied", noted.replied}, {"delivered", noted.delivered}})});
  }
}

// The end-to-end tests wait for the page's answer to a close request, which its window
// may not outlive.
void note_close_answer(const Json& value) {
  if (value.is_object() && value.contains("answer") && value["answer"].is_string())
    g_printerr("[automation] window_close %s\n", value["answer"].get<std::string>().c_str());
}

}  // namespace

bool controls_view() { return true; }

bool offer_reply_handler() { return std::getenv("LUMRA_TEST_POSTED_MESSAGES") == nullptr; }

void allow(WebKitWebContext* web, WebKitWebView* const* view, const manifest::Context& manifest) {
  webkit_web_context_set_automation_allowed(web, TRUE);
  // One per run, kept for as long as the program runs.
  auto* session = new Session{view, &manifest};
  g_signal_connect(web, "automation-started", G_CALLBACK(on_started), session);
}

bool command(const std::string& name, const Json& value, const ReplyFn& reply, PageHost& host) {
  if (name != "lumra_test_emit" && name != "lumra_test_colour_scheme" && name != "lumra_test_arrivals") {
    if (timings) timings->arrived.push_back(g_get_monotonic_time());
    if (name == "window_close") note_close_answer(value);
    return false;
  }
  try {
    Args args(name, value);
    if (name == "lumra_test_emit") {
      emit_many(value, args, reply, host);
    } else if (name == "lumra_test_arrivals") {
      record_arrivals(args, reply);
    } else {
      // {scheme}: as if the desktop portal had announced that colour scheme.
      ColourScheme::apply(args.u32("scheme"));
      reply({true, "null"});
    }
  } catch (const DecodeError& error) {
    reply({false, error.what()});
  }
  return true;
}

// Only replies to noted calls count: the reply to {record: true} comes first.
void reply_sent() {
  platform::check_main_thread();
  if (timings && timings->replied.size() < timings->arrived.size()) timings->replied.push_back(g_get_monotonic_time());
}

void events_sent() {
  platform::check_main_thread();
  if (timings) timings->delivered.push_back(g_get_monotonic_time());
}

// Benchmark hook: the benchmark's own script (LUMRA_BENCH_SCRIPT) runs at
// document start and posts to the "bench" handler; each message becomes a line
// "[bench] TEXT" on standard error. The empty page of bench/bridge does the same.
void add_scripts(WebKitUserContentManager* content) {
  const char* script = std::getenv("LUMRA_BENCH_SCRIPT");
  if (!script) return;
  WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user);
  webkit_user_script_unref(user);
  webkit_user_content_manager_register_script_message_handler(content, "bench");
  g_signal_connect(content, "script-message-received::bench",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                     GCharPtr text(jsc_value_to_string(webkit_javascript_result_get_js_value(result)));
                     g_printerr("[bench] %s\n", text.get());
                   }),
                   nullptr);
}

// The end-to-end tests wait for this line instead of for time to pass.
void navigation_refused(const char* uri, bool new_window) {
  g_printerr(new_window ? "[automation] refused a new window for %s\n" : "[automation] refused navigation to %s\n",
             uri ? uri : "");
}

// "[automation] context menu offered open-link - copy kept copy": each entry by its
// stock action's name, a separator as "-".
void menu_opened(std::span<const MenuEntry> entries, const std::vector<bool>& kept) {
  std::string offered, shown;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string name(entries[i].separator ? "-" : entries[i].action);
    offered += " " + name;
    if (kept[i]) shown += " " + name;
  }
  g_printerr("[automation] context menu offered%s kept%s\n", offered.c_str(), shown.c_str());
}

void menu_closed() { g_printerr("[automation] context menu closed\n"); }

}  // namespace lumra::window::automation
