// The floor: the same WebKitGTK build showing a page of one line of text from a
// custom scheme, in a window of the program's size, with the sandbox on as in
// the program. Runs the benchmark's script (LUMRA_BENCH_SCRIPT) at document
// start and writes each message it posts to the "bench" handler as a line
// "[bench] TEXT" on standard error, as the program's automation build does.
// Stays open until it is killed (the memory benchmark measures it idle).
// BENCH_CPU_PAINTING set: painted on the CPU, as the program's web view is.
// BENCH_ROOT set (the source tree): the scheme serves files instead, as the
// program's scheme serves its embedded ones: "/vendor/..." from ui/vendor (the
// editor library), "/bench/..." from bench/, "/text/..." from BENCH_TEXT_DIR;
// BENCH_PAGE is the path shown (with its query). Started by WebKitWebDriver, it
// lets WebDriver drive its one view.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../lib/bench_files.hpp"

namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
  if (std::getenv("BENCH_ROOT")) return bench::serve_file(request);
  static const char page[] =
      "<!doctype html><html><head><meta charset=utf-8><title>empty</title></head><body><p>Lumra</p></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  g_printerr("[bench] %s\n", text);
  g_free(text);
}

GtkWidget* shown_view = nullptr;

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "empty_page");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return WEBKIT_WEB_VIEW(shown_view); }), nullptr);
}

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], wanted) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // WebKitWebDriver names its inspector server in the environment of what it starts.
  const bool automation = std::getenv("WEBKIT_INSPECTOR_SERVER") || has_argument(argc, argv, "--automation");
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  bench::register_scheme(context, on_request);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (const char* script = std::getenv("LUMRA_BENCH_SCRIPT")) {
    WebKitUserScript* user = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 880);
  WebKitSettings* settings = webkit_settings_new();
  if (std::getenv("BENCH_CPU_PAINTING"))
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  shown_view = view;
  gtk_container_add(GTK_CONTAINER(window), view);
  const std::string start = std::string("bench://localhost") + env_or("BENCH_PAGE", "/index.html");
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), start.c_str());
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
