#include "window/window_automation.hpp"

#include <time.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "platform/thread.hpp"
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

// {event, count, size}: a thread of ours sends `count` events {seq, data} with
// `size` bytes of data, then replies {sent}.
void emit_many(const Args& args, const ReplyFn& reply, PageHost& host) {
  std::string event = args.text("event");
  auto count = args.u32("count");
  auto size = args.u32("size");
  platform::start_thread([&host, event, count, size, reply] {
    std::string data(size, 'x');
    for (std::uint32_t i = 0; i < count; ++i)
      host.emit(event, "{\"seq\":" + std::to_string(i) + ",\"data\":\"" + data + "\"}");
    reply({true, "{\"sent\":" + std::to_string(count) + "}"});
  }).detach();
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
  if (name != "lumra_test_emit" && name != "lumra_test_colour_scheme") return false;
  try {
    Args args(name, value);
    if (name == "lumra_test_emit") {
      emit_many(args, reply, host);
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

// Benchmark hook: the wall-clock time of the first frame painted after the page
// finished loading, on standard error.
void page_loaded(GtkWidget* window) {
  if (!std::getenv("LUMRA_BENCH_FIRST_PAINT")) return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (!clock) return;
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer) {
                     timespec now{};
                     clock_gettime(CLOCK_REALTIME, &now);
                     g_printerr("[bench] first-paint %lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
                     g_signal_handlers_disconnect_matched(c, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, nullptr);
                   }),
                   nullptr);
  gtk_widget_queue_draw(window);
}

// The end-to-end tests wait for this line instead of for time to pass.
void navigation_refused(const char* uri, bool new_window) {
  g_printerr(new_window ? "[automation] refused a new window for %s\n" : "[automation] refused navigation to %s\n",
             uri ? uri : "");
}

}  // namespace lumra::window::automation
