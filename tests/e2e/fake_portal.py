#!/usr/bin/python3
"""A stand-in for the desktop portal's Settings interface on the session bus, for
the colour-scheme tests. Starts with the scheme given as the first argument and
prints "ready" once it owns the name. Changing the scheme:
  gdbus call --session --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop --method org.lumra.TestPortal.Set 2
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
  <interface name="org.lumra.TestPortal">
    <method name="Set"><arg type="u" direction="in"/></method>
  </interface>
</node>
"""
PATH = "/org/freedesktop/portal/desktop"
scheme = int(sys.argv[1]) if len(sys.argv) > 1 else 0


def on_call(connection, sender, path, interface, method, params, invocation):
    global scheme
    if method == "ReadOne":
        area, key = params.unpack()
        if (area, key) != ("org.freedesktop.appearance", "color-scheme"):
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
            return
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("u", scheme),)))
    elif method == "Set":
        (scheme,) = params.unpack()
        connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                               GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme",
                                                      GLib.Variant("u", scheme))))
        invocation.return_value(None)


def on_bus(connection, name):
    for interface in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        connection.register_object(PATH, interface, on_call, None, None)


def on_name(connection, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit("cannot own the portal name"))
GLib.MainLoop().run()
