// The floor for first paint: the same WebKitGTK build showing an empty page from
// a custom scheme, with the first paint detected the way the program's bench hook
// does it. Prints "[bench] first-paint NS" (wall clock) on stderr and exits.
#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void on_request(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] = "<!doctype html><html><head><meta charset=utf-8><title>empty</title></head><body></body></html>";
  GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
  g_object_unref(stream);
}

static void on_after_paint(GdkFrameClock*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  g_printerr("[bench] first-paint %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  gtk_main_quit();
}

static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_connect(gtk_widget_get_frame_clock(GTK_WIDGET(window)), "after-paint", G_CALLBACK(on_after_paint), nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(window));
}

int main() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_register_uri_scheme(context, "bench", on_request, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1380, 880);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), window);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
