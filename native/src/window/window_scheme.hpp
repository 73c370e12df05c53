#pragma once
// The page's own origin: the custom scheme that serves the embedded page files
// under the manifest's policy, and the navigation rule that keeps the view on it.
#include <webkit2/webkit2.h>

#include <string_view>

#include "window/app_context.hpp"

namespace lumra::window {

inline constexpr std::string_view page_scheme = "lumra";
inline constexpr std::string_view page_origin = "lumra://localhost/";

// A document of the local page.
bool is_local(const char* uri);

// Serves `context`'s page files on the page scheme, as a secure, CORS-enabled origin.
void serve_page_files(WebKitWebContext* web, const AppContext& context);

// Refuses new windows and every navigation away from the local page.
void keep_on_local_page(WebKitWebView* view);

}  // namespace lumra::window
