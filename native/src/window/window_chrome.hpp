#pragma once
// The title bar's drag region: the page asks to move the window while the primary
// button is held on it, or to toggle the maximised state.
#include <gtk/gtk.h>

namespace lumra::window {

class DragRegion {
 public:
  // Follows the presses on `view`, so that a move starts only during one.
  void attach(GtkWidget* view);
  // Starts moving `window` with the pointer, only while the press that asked for it is held.
  void start_move(GtkWindow* window);
  static void toggle_maximize(GtkWindow* window);

 private:
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer self);

  bool down_ = false;
  guint button_ = 0;
  double x_root_ = 0, y_root_ = 0;
  guint32 time_ = 0;
};

}  // namespace lumra::window
