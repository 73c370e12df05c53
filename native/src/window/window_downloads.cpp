#include "window/window_downloads.hpp"

namespace lumra::window {
namespace {

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// The rest is the view's to decide (and a download it starts is cancelled).
gboolean on_response(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE ||
      webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void refuse_downloads(WebKitWebView* view) {
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_response), nullptr);
}

}  // namespace lumra::window
