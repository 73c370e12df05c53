#pragma once
// Files dragged in from a desktop program reach the page as the window events
// "window:drag-enter", "window:drag-leave" and "window:drag-drop", with their
// absolute paths and the pointer's position. Drags that start inside the view
// (text, page elements) stay WebKit's, and the view never opens a dropped file.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumra::window {

class DropTarget {
 public:
  // Delivers one window event (its name and payload JSON) to the page.
  using Send = std::function<void(std::string_view event, std::string payload_json)>;

  explicit DropTarget(Send send) : send_(std::move(send)) {}
  ~DropTarget();
  DropTarget(const DropTarget&) = delete;
  DropTarget& operator=(const DropTarget&) = delete;

  void attach(GtkWidget* view);

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self);
  static gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                      guint time, gpointer self);
  std::string payload(const std::vector<std::string>& paths) const;
  void cancel_pending_leave();

  Send send_;
  bool inside_ = false;  // enter was sent
  guint pending_leave_ = 0;
  int x_ = 0, y_ = 0;
};

}  // namespace lumra::window
