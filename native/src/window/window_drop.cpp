/*
 * GTK's four drag signals on the view become three page events. Motion sends enter once and
 * records the pointer; leave only schedules its event on an idle source, which a following motion
 * or drop cancels; drop asks for the URI list, and the handler for the data sends the paths. Drags
 * without files, or from a widget of this program, pass through to the view's own handlers.
 */
#include "window/window_drop.hpp"

#include <nlohmann/json.hpp>

#include "core/app.hpp"
#include "core/json_writer.hpp"
#include "window/gobject.hpp"

namespace lumra::window {
namespace {

// URIs that name no local file, such as an https one, are skipped, so the result can be shorter
// than the list or empty.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
  std::vector<std::string> paths;
  GStrvPtr uris(gtk_selection_data_get_uris(data));
  for (gchar** at = uris.get(); at && *at; ++at)
    if (GCharPtr path(g_filename_from_uri(*at, nullptr, nullptr)); path) paths.emplace_back(path.get());
  return paths;
}

bool carries_files(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

// GTK knows the source widget only for drags that began in this program; for others it is null.
bool from_desktop(GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) == nullptr && carries_files(context);
}

}  // namespace

// The idle source holds a raw pointer to this object and must not outlive it.
DropTarget::~DropTarget() { cancel_pending_leave(); }

// The handlers keep a raw `this` and are not disconnected here, so the target must live as long as
// the view can send drag signals. They run before the view's class handlers, which is why ending
// an emission hides the drag from WebKit.
void DropTarget::attach(GtkWidget* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), this);
}

std::string DropTarget::payload(const std::vector<std::string>& paths) const {
  Json payload = Json::object();
  payload["paths"] = paths;
  payload["position"] = Json{{"x", x_}, {"y", y_}};
  return compact(payload);
}

void DropTarget::cancel_pending_leave() {
  // GLib's source ids are never 0, so 0 stands for no leave waiting.
  if (!pending_leave_) return;
  g_source_remove(pending_leave_);
  pending_leave_ = 0;
}

gboolean DropTarget::on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
  auto* target = static_cast<DropTarget*>(self);
  if (!from_desktop(context)) return FALSE;
  target->x_ = x;
  target->y_ = y;
  target->cancel_pending_leave();
  if (!target->inside_) {
    target->inside_ = true;
    // No paths yet: the file list is asked for only at the drop.
    target->send_("window:drag-enter", target->payload({}));
  }
  // Tells the source program that a drop here would be taken as a copy.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// GTK sends leave before every drop; hold it back until it is clear no drop follows.
void DropTarget::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  auto* target = static_cast<DropTarget*>(self);
  if (!from_desktop(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (target->pending_leave_) return;
  target->pending_leave_ = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* t = static_cast<DropTarget*>(data);
        // Returning G_SOURCE_REMOVE ends this source, so its id is cleared; cancel_pending_leave
        // would otherwise remove a source that no longer exists.
        t->pending_leave_ = 0;
        if (t->inside_) {
          t->inside_ = false;
          t->send_("window:drag-leave", "null");
        }
        return G_SOURCE_REMOVE;
      },
      target);
}

gboolean DropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer self) {
  auto* target = static_cast<DropTarget*>(self);
  if (!from_desktop(context)) return FALSE;
  // The leave sent just before this drop was not a real one; without the cancel the page could get
  // drag-leave in the middle of a drop.
  target->cancel_pending_leave();
  target->x_ = x;
  target->y_ = y;
  // The data does not come back from this call but through "drag-data-received", in on_data, which
  // uses the position stored above.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void DropTarget::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                         guint time, gpointer self) {
  auto* target = static_cast<DropTarget*>(self);
  if (!from_desktop(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // A drop ends the drag without a leave event, so the flag is reset here for the next drag to
  // send enter again.
  target->inside_ = false;
  target->send_("window:drag-drop", target->payload(dropped_paths(data)));
  // Never let the view open the dropped file itself.
  gtk_drag_finish(context, TRUE, FALSE, time);
}

}  // namespace lumra::window
