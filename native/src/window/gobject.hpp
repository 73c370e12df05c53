#pragma once
// The one owner of GObject references and GLib values in the window: each freed
// on destruction with its own function.
//
//   GObjectPtr<WebKitSettings> settings(webkit_settings_new());
//   g_object_new(..., "settings", settings.get(), nullptr);
//
//   GCharPtr text(jsc_value_to_string(value));
//   GError* failure = nullptr;
//   GVariantPtr reply(g_dbus_connection_call_finish(bus, result, &failure));
//   GErrorPtr error(failure);
#include <glib-object.h>

#include <memory>

namespace lumra::window {

template <auto free_function>
struct GFreeWith {
  void operator()(auto* value) const { free_function(value); }
};

using GObjectUnref = GFreeWith<g_object_unref>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GCharPtr = std::unique_ptr<gchar, GFreeWith<g_free>>;
using GStrvPtr = std::unique_ptr<gchar*, GFreeWith<g_strfreev>>;
using GErrorPtr = std::unique_ptr<GError, GFreeWith<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, GFreeWith<g_variant_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, GFreeWith<g_bytes_unref>>;

}  // namespace lumra::window
