#pragma once
// The view saves nothing to disk: a download is cancelled as it starts (the web
// view would put it into the home folder without asking), and a response the view
// cannot show is dropped instead of downloaded.
#include <webkit2/webkit2.h>

namespace lumra::window {

void refuse_downloads(WebKitWebView* view);

// The view's policy question of `type`: a response it cannot show is ignored, and
// true says so; everything else is left to the view (false).
bool drop_unshowable(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

}  // namespace lumra::window
