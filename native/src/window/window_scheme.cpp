/*
 * A page request is taken on the main thread, its file is prepared by a worker, and the finished
 * response is handed to WebKit back on the main thread. Apart from that, a policy handler ignores
 * new windows and navigations that leave the page's origin. The AppContext is passed along by
 * address only, so it must outlive the web context's use of the scheme.
 */
#include "window/window_scheme.hpp"

#include <memory>
#include <string>

#include "platform/runtime.hpp"
#include "window/gobject.hpp"
#include "window/main_loop.hpp"
#include "window/window_automation.hpp"

namespace lumra::window {
namespace {

void finish(WebKitURISchemeRequest* request, PageResponse page) {
  // The body moves to the heap so that GBytes can point at it without a copy. It is deleted with
  // the last reference to the bytes, which may be after this function returns, when WebKit has
  // read the stream.
  auto* body = new std::string(std::move(page.body));
  GBytesPtr bytes(g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer b) { delete static_cast<std::string*>(b); }, body));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), page.mime.c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", page.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Decompressing the editor library's large files took tens of milliseconds each on
// the main thread, stalling every other request and the window meanwhile; workers
// decompress side by side and the main thread only hands the bytes over.
platform::WorkQueue& page_workers() {
  // Built at the first request and shared by all later ones.
  static platform::WorkQueue workers(0, 4, 10);
  return workers;
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  // Our own reference keeps the request alive until it is finished, after this handler has
  // returned. It is a shared_ptr because both lambdas copy it and the std::function that on_main
  // takes needs copyable captures.
  std::shared_ptr<WebKitURISchemeRequest> held(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), GObjectUnref{});
  page_workers().push([&context, path = std::string(webkit_uri_scheme_request_get_path(request)), held] {
    run_or_exit([&] {
      // The init capture calls serve here, on the worker; only the lambda's body, with finish,
      // runs on the main thread. It is mutable so that the page's body can be moved on instead of
      // copied.
      on_main([held, page = serve(context.assets, path, context.manifest.csp)]() mutable {
        finish(held.get(), std::move(page));
      });
    });
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to the other handlers of this signal.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A new window is refused even for a local address.
  if (!new_window && is_local(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  automation::navigation_refused(uri, new_window);
  return TRUE;
}

}  // namespace

bool is_local(const char* uri) { return uri && std::string_view(uri).starts_with(page_origin); }

void serve_page_files(WebKitWebContext* web, const AppContext& context) {
  const std::string scheme(page_scheme);
  // The const is cast away only to fit the C signature; on_page_request reads the context as const
  // again.
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_page_request, const_cast<AppContext*>(&context),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void keep_on_local_page(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace lumra::window
