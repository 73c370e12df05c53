// The web view's own floor under the program's replies, events and round trips:
// the empty-page set-up of bench/bridge (same WebKitGTK build, window size,
// sandbox, painted on the CPU as the program is) with these and nothing else:
// - its scheme serves a file's bytes, read at each request, at
//   bench://localhost/file?PATH, for the page's fetch(url).text();
// - a script-message handler with reply, "echo", answers with a fixed text of
//   the size of the program's app_info reply and notes when each call arrived;
// - "bounce" answers null and evaluates __floorBounce(MESSAGE): the web view's
//   legs of a language server's echo (bench/lsp);
// - "read" answers with the text of the file its message names,
//   made as the program makes its replies (a string from bytes);
// - on the "control" handler, "events COUNT SIZE" starts a thread that sends
//   COUNT events of SIZE bytes in the program's form, joined into
//   __LUMRA_DELIVER__([...]) scripts of up to 2 MiB and evaluated as the program
//   evaluates them; "deliver PATH" evaluates a script that carries the file's text
//   as one string; "note" and "arrivals" record the echo's arrival times.
// BENCH_ROOT set, it also serves the editor library and the bare-editor page as
// bench/bridge/empty_page.cpp does (bench/lib/bench_files.hpp), and BENCH_PAGE is
// the page it shows: the round trips' floor with the library's editor on a file.
// Driven on standard input: each line is the body of an async function that runs
// in the page; its result comes back as one line of JSON on standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../lib/bench_files.hpp"

namespace {

constexpr std::size_t batch_limit = 2 << 20;
WebKitWebView* view = nullptr;
std::vector<gint64> arrivals;
bool noting = false;

const char page[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head><body><p>Lumra</p><script>"
    "let seen = 0, wanted = 0, reached = null;"
    "window.__floorExpect = (n) => { seen = 0; wanted = n; return new Promise((r) => { reached = r; }); };"
    "window.__LUMRA_DELIVER__ = (batch) => { for (const item of batch) if (item[0] === 'e') seen++;"
    " if (seen === wanted && reached) reached(); };"
    "let taken = null; window.__floorTake = (text) => taken(text);"
    "window.__floorDeliver = (path) => new Promise((r) => { taken = r;"
    " window.webkit.messageHandlers.control.postMessage('deliver ' + path); });"
    "</script></body></html>";

void on_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path == "/file") {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* query = std::strchr(uri, '?');
    gchar* file = query ? g_uri_unescape_string(query + 1, nullptr) : nullptr;
    gchar* bytes = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!file || !g_file_get_contents(file, &bytes, &length, &error)) {
      webkit_uri_scheme_request_finish_error(request, error);
      if (error) g_error_free(error);
      g_free(file);
      return;
    }
    g_free(file);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  if (std::getenv("BENCH_ROOT")) return bench::serve_file(request);
  GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
  g_object_unref(stream);
}

gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  if (noting) arrivals.push_back(g_get_monotonic_time());
  // About the size of the program's app_info reply.
  static const std::string text = "{\"echo\":\"" + std::string(400, 'x') + "\"}";
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Answers null at once and sends the message's text back as the argument of an
// evaluated __floorBounce(...): the two legs of a language server's echo, no server.
gboolean on_bounce(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  std::string script = std::string("__floorBounce(") + text + ")";
  g_free(text);
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return TRUE;
}

gboolean on_read(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* file = jsc_value_to_string(value);
  gchar* bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(file, &bytes, &length, nullptr)) {
    webkit_script_message_reply_return_error_message(reply, "unreadable");
  } else {
    GBytes* text = g_bytes_new_take(bytes, length);
    JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), text);
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    g_bytes_unref(text);
  }
  g_free(file);
  return TRUE;
}

void evaluate(std::string* script) {
  webkit_web_view_evaluate_javascript(view, script->data(), static_cast<gssize>(script->size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  delete script;
}

void hand_to_main(std::string script) {
  script += "])";
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        evaluate(static_cast<std::string*>(data));
        return G_SOURCE_REMOVE;
      },
      new std::string(std::move(script)));
}

void send_events(unsigned count, unsigned size) {
  std::string data(size, 'x');
  std::string script;
  for (unsigned i = 0; i < count; ++i) {
    script += script.empty() ? "__LUMRA_DELIVER__([" : ",";
    script += "[\"e\",\"bench:event\",{\"seq\":" + std::to_string(i) + ",\"data\":\"" + data + "\"}]";
    if (script.size() >= batch_limit) hand_to_main(std::exchange(script, {}));
  }
  if (!script.empty()) hand_to_main(std::move(script));
}

// The file's text as a JSON string in an evaluated script: the way the events travel.
void deliver_file(const std::string& path) {
  gchar* bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &bytes, &length, nullptr)) return;
  std::string script = "__floorTake(\"";
  script.reserve(length + length / 8 + 16);
  for (gsize i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      script += '\\';
      script += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      script += escape;
    } else {
      script += static_cast<char>(c);
    }
  }
  g_free(bytes);
  script += "\")";
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void on_control(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string command = text;
  g_free(text);
  if (command == "note") {
    arrivals.clear();
    noting = true;
  } else if (command.starts_with("deliver ")) {
    deliver_file(command.substr(8));
  } else if (command == "arrivals") {
    noting = false;
    std::string list = "[";
    for (auto t : arrivals) list += (list.size() > 1 ? "," : "") + std::to_string(t);
    list += "]";
    std::string script = "window.__floorArrivals = " + list + ";";
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  } else {
    unsigned count = 0, size = 0;
    if (std::sscanf(command.c_str(), "events %u %u", &count, &size) == 2)
      std::thread(send_events, count, size).detach();
  }
}

void on_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::printf("{\"error\":%s}\n", error ? ("\"" + std::string(error->message) + "\"").c_str() : "null");
    if (error) g_error_free(error);
  } else {
    gchar* json = jsc_value_to_json(value, 0);
    std::printf("%s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  std::fflush(stdout);
}

gboolean on_line(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_call_async_javascript_function(view, line, -1, nullptr, nullptr, nullptr, nullptr, on_done, nullptr);
  g_free(line);
  return G_SOURCE_CONTINUE;
}

void on_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("ready\n");
  std::fflush(stdout);
}

}  // namespace

int main() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  bench::register_scheme(context, on_request);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bounce", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::bounce", G_CALLBACK(on_bounce), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "read", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::read", G_CALLBACK(on_read), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "control");
  g_signal_connect(content, "script-message-received::control", G_CALLBACK(on_control), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 880);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_loaded), nullptr);
  const char* shown = std::getenv("BENCH_PAGE");
  webkit_web_view_load_uri(view, (std::string("bench://localhost") + (shown && *shown ? shown : "/index.html")).c_str());
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), on_line, nullptr);
  gtk_main();
  return 0;
}
