#pragma once
// The page's font lists on this machine. The style sheet sets them on the root
// (`--ui`, `--mono`) as CSS font lists, first choice first and a generic family
// last; most of their names exist only on other systems. The web view's font
// manager searches for every name it is given once per size and weight in use,
// about 2 ms a name here, before the page's first frame: so the page gets the
// lists without the names this machine lacks. What is drawn stays the same, as
// the first family present still wins.
#include <functional>
#include <string>
#include <string_view>

#include "window/page_assets.hpp"

namespace lumra::window {

// A user style sheet setting each list of `page_css` to its families that
// `installed` accepts, in order, generic families always kept. Empty when no name
// would be dropped; a list that would be left with no family is left as it is.
std::string installed_font_lists(std::string_view page_css, const std::function<bool(std::string_view)>& installed);

// The same for the embedded page on this machine's font configuration; empty when
// that cannot be read.
std::string installed_font_lists(const PageAssets& assets);

}  // namespace lumra::window
