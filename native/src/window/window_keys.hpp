#pragma once
// Keys typed right before a close request must reach the page before the request
// does. WebKit's side in the window holds each key event until the web process has
// handled the one before it, while the request, a script, goes to the page at once;
// so after each request the window sends a key of its own through that same queue,
// and the page acts on the request once that key has come (ui/js/main.js). No
// keyboard sends it: F35 on no key code, with Shift, Control, Alt and Meta held,
// which the page sees as an "Unidentified" key with all four modifiers.
#include <gtk/gtk.h>

namespace lumra::window {

// Feeds the key's press and release to `window` as GTK feeds the keys it reads, so
// they go wherever the keys typed before went. Nothing when the window is not shown.
void send_key_marker(GtkWidget* window);

}  // namespace lumra::window
