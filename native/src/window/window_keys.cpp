/*
 * A key press and then its release are built field by field and passed to GTK's own event
 * dispatch, one after the other, as if GDK had read them.
 */
#include "window/window_keys.hpp"

#include <memory>

#include "window/gobject.hpp"

namespace lumra::window {
namespace {

constexpr guint marker_key = GDK_KEY_F35;
constexpr auto marker_modifiers =
    static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK);

using GdkEventPtr = std::unique_ptr<GdkEvent, GFreeWith<gdk_event_free>>;

}  // namespace

void send_key_marker(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  if (!surface) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEventPtr event(gdk_event_new(type));
    GdkEventKey& key = event->key;
    // The event owns what it points to: gdk_event_free drops this window reference and frees the
    // string below, so both must be the event's own.
    key.window = GDK_WINDOW(g_object_ref(surface));
    key.time = GDK_CURRENT_TIME;
    key.state = marker_modifiers;
    key.keyval = marker_key;
    key.string = g_strdup("");
    key.hardware_keycode = 0;
    if (keyboard) gdk_event_set_device(event.get(), keyboard);
    gtk_main_do_event(event.get());
  }
}

}  // namespace lumra::window
