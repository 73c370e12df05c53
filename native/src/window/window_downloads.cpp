/*
 * Two signal handlers keep the view from saving files: one cancels a download once it has started,
 * the other ignores a response before it could become one.
 */
#include "window/window_downloads.hpp"

namespace lumra::window {
namespace {

void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

// What drop_unshowable leaves is the view's to decide (and a download it starts is cancelled).
gboolean on_response(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  return drop_unshowable(decision, type) ? TRUE : FALSE;
}

}  // namespace

bool drop_unshowable(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // The type is tested first because the cast below holds only for a response decision.
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE ||
      webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
    return false;
  webkit_policy_decision_ignore(decision);
  return true;
}

void refuse_downloads(WebKitWebView* view) {
  // Downloads are signalled by the web context, so this covers every view that shares it.
  g_signal_connect(webkit_web_view_get_context(view), "download-started", G_CALLBACK(on_download), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_response), nullptr);
}

}  // namespace lumra::window
