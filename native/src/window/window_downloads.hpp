#pragma once
// The view saves nothing to disk: a download is cancelled as it starts (the web
// view would put it into the home folder without asking), and a response the view
// cannot show is dropped instead of downloaded.
#include <webkit2/webkit2.h>

namespace lumra::window {

void refuse_downloads(WebKitWebView* view);

}  // namespace lumra::window
