/*
 * Records the latest button press on the view, so that a later request can give GTK the button,
 * root position and time a window move needs.
 */
#include "window/window_chrome.hpp"

namespace lumra::window {

void DragRegion::attach(GtkWidget* view) {
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), this);
}

gboolean DragRegion::on_button(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* region = static_cast<DragRegion*>(self);
  if (event->type == GDK_BUTTON_PRESS) {
    region->down_ = true;
    region->button_ = event->button;
    region->x_root_ = event->x_root;
    region->y_root_ = event->y_root;
    region->time_ = event->time;
  } else if (event->type == GDK_BUTTON_RELEASE) {
    region->down_ = false;
  }
  // FALSE lets the event go on to the view's own handling.
  return FALSE;
}

void DragRegion::start_move(GtkWindow* window) {
  if (!down_ || button_ != GDK_BUTTON_PRIMARY) return;
  gtk_window_begin_move_drag(window, static_cast<gint>(button_), static_cast<gint>(x_root_),
                             static_cast<gint>(y_root_), time_);
  // The release that ends a move may not reach the view, so the press is used up here and cannot
  // start a second move.
  down_ = false;
}

void DragRegion::toggle_maximize(GtkWindow* window) {
  gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
}

}  // namespace lumra::window
