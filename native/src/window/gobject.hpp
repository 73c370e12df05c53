#pragma once
// The one owner of GObject references in the window: unreferenced on destruction.
//
//   GObjectPtr<WebKitSettings> settings(webkit_settings_new());
//   g_object_new(..., "settings", settings.get(), nullptr);
#include <glib-object.h>

#include <memory>

namespace lumra::window {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace lumra::window
