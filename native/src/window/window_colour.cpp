/*
 * Asks the desktop portal over the session bus for the colour scheme and turns each answer into
 * GTK's dark theme setting. follow starts a chain of asynchronous calls: on_bus keeps the
 * connection, subscribes to changes and only then reads the current value, so that a change in
 * between is not missed. Read replies and change signals both go through scheme_of to apply. The
 * pending calls carry a plain pointer to the object, which must still exist when they finish.
 */
#include "window/window_colour.hpp"

#include <gtk/gtk.h>

#include <string_view>
#include <utility>

namespace lumra::window {
namespace {

constexpr const char* portal = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance = "org.freedesktop.appearance";

// Unwraps variants until the bare number is left; null or a value of another type counts as 0, no
// preference.
guint32 scheme_of(GVariantPtr value) {
  // Read wraps the value once more than ReadOne does.
  while (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_VARIANT))
    value.reset(g_variant_get_variant(value.get()));
  if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value.get());
  return 0;
}

}  // namespace

ColourScheme::~ColourScheme() {
  // Done before bus_ is released, as the id belongs to that connection; 0 means no subscription
  // was made.
  if (bus_ && subscription_) g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
}

void ColourScheme::apply(guint32 scheme) {
  // Only 1 turns the dark theme on; 0, 2 and any other number turn it off.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", scheme == 1 ? TRUE : FALSE,
               nullptr);
}

void ColourScheme::follow() { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this); }

void ColourScheme::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  auto* colours = static_cast<ColourScheme*>(self);
  colours->bus_.reset(g_bus_get_finish(result, nullptr));
  if (!colours->bus_) return;
  colours->subscription_ =
      g_dbus_connection_signal_subscribe(colours->bus_.get(), portal, settings_interface, "SettingChanged",
                                         portal_path, appearance, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, colours, nullptr);
  colours->read("ReadOne");
}

void ColourScheme::read(const char* method) {
  // Waits at most 5000 ms for the reply. Read is paired with on_read_legacy, which does not retry,
  // so the fallback happens at most once.
  g_dbus_connection_call(bus_.get(), portal, portal_path, settings_interface, method,
                         g_variant_new("(ss)", appearance, "color-scheme"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         std::string_view(method) == "ReadOne" ? on_read_one : on_read_legacy, this);
}

void ColourScheme::on_read(GObject* source, GAsyncResult* result, gpointer self, bool retry) {
  GError* failure = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure));
  GErrorPtr error(failure);
  if (!reply) {
    // Portals before ReadOne only have Read; without a portal the default stays.
    if (retry && g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
      static_cast<ColourScheme*>(self)->read("Read");
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  apply(scheme_of(GVariantPtr(value)));
}

void ColourScheme::on_read_one(GObject* source, GAsyncResult* result, gpointer self) {
  on_read(source, result, self, true);
}

void ColourScheme::on_read_legacy(GObject* source, GAsyncResult* result, gpointer self) {
  on_read(source, result, self, false);
}

void ColourScheme::on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* parameters, gpointer) {
  const gchar* area = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The & borrows both strings from parameters, while v yields a new reference, which owned takes
  // over.
  g_variant_get(parameters, "(&s&sv)", &area, &key, &value);
  GVariantPtr owned(value);
  if (std::string_view(area) == appearance && std::string_view(key) == "color-scheme")
    apply(scheme_of(std::move(owned)));
}

}  // namespace lumra::window
