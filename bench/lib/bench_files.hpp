#pragma once
// The scheme of the benchmarks' floor programs, and the files a floor program
// serves from it when BENCH_ROOT (the source tree) is set, as the program's scheme
// serves its embedded ones:
// "/vendor/..." from ui/vendor (the editor library), "/bench/..." from bench/,
// "/text/..." from BENCH_TEXT_DIR. Included by the floor programs (header only:
// each is built with one g++ line).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

inline std::string root_or_here() {
  const char* root = std::getenv("BENCH_ROOT");
  return root && *root ? root : ".";
}

inline std::string text_dir() {
  const char* dir = std::getenv("BENCH_TEXT_DIR");
  return dir && *dir ? dir : ".";
}

inline std::string media_type(std::string_view path) {
  const auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".ttf")) return "font/ttf";
  if (ends(".json")) return "application/json";
  return "text/plain";
}

// The file behind a request path, or nothing outside the served folders.
inline std::string file_of(std::string_view path) {
  if (path.find("..") != std::string_view::npos) return {};
  const std::string root = root_or_here();
  if (path.starts_with("/vendor/")) return root + "/ui" + std::string(path);
  if (path.starts_with("/bench/")) return root + std::string(path);
  if (path.starts_with("/text/")) return std::string(text_dir()) + std::string(path.substr(5));
  return {};
}

inline void respond(WebKitURISchemeRequest* request, GBytes* bytes, int status, const std::string& mime) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

inline void serve_file(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string file = file_of(path);
  gchar* data = nullptr;
  gsize size = 0;
  if (file.empty() || !g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    GBytes* none = g_bytes_new_static("not found", 9);
    respond(request, none, 404, "text/plain");
    g_bytes_unref(none);
    return;
  }
  GBytes* bytes = g_bytes_new_take(data, size);
  respond(request, bytes, 200, media_type(path));
  g_bytes_unref(bytes);
}

// The "bench" scheme, registered as the program registers its own: workers and module
// scripts load from it.
inline void register_scheme(WebKitWebContext* context, WebKitURISchemeRequestCallback answer) {
  webkit_web_context_register_uri_scheme(context, "bench", answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
}

}  // namespace bench
