#pragma once
// The desktop's light or dark preference, read from the desktop portal and
// followed while the program runs; GTK then paints the window to match.
#include <gio/gio.h>

#include "window/gobject.hpp"

namespace lumra::window {

class ColourScheme {
 public:
  ColourScheme() = default;
  ~ColourScheme();
  ColourScheme(const ColourScheme&) = delete;
  ColourScheme& operator=(const ColourScheme&) = delete;

  // Reads the preference now and follows its changes; without a portal the default stays.
  void follow();
  // The portal's values: 0 no preference, 1 prefers dark, 2 prefers light.
  static void apply(guint32 scheme);

 private:
  void read(const char* method);
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_read(GObject* source, GAsyncResult* result, gpointer self, bool retry);
  static void on_read_one(GObject* source, GAsyncResult* result, gpointer self);
  static void on_read_legacy(GObject* source, GAsyncResult* result, gpointer self);
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant* parameters, gpointer self);

  GObjectPtr<GDBusConnection> bus_;
  guint subscription_ = 0;
};

}  // namespace lumra::window
