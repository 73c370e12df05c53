#!/usr/bin/python3
"""A desktop program the end-to-end tests drag files from: one small window that
offers the paths given as arguments as a text/uri-list drag. Prints "ready" once
the window is on screen."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(path, None) for path in sys.argv[1:]]

window = Gtk.Window(title="e2e drag source")
window.set_default_size(200, 200)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _c, data, _i, _t: data.set_uris(uris))
window.add(box)
window.connect("destroy", Gtk.main_quit)


def announce(*_):
    print("ready", flush=True)
    return False


window.connect("map-event", lambda *_: GLib.timeout_add(300, announce))
window.show_all()
Gtk.main()
