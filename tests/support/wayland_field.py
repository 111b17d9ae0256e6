#!/usr/bin/python3
# A Wayland-native text field for tests: one GTK 3 window with a single entry, focused at start.
# Prints "ready" once the entry has the keyboard focus, "text <TEXT>" on every change of its text
# and "activate" when Enter is pressed in it; one line each, flushed at once.
#
#   runuser -u USER -- env XDG_RUNTIME_DIR=DIR WAYLAND_DISPLAY=NAME GDK_BACKEND=wayland \
#       /usr/bin/python3 wayland_field.py [TITLE]
#
# TITLE (default "dorlix-field") is the window title, so a test can find the window over IPC.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    print(line, flush=True)


window = Gtk.Window(title=sys.argv[1] if len(sys.argv) > 1 else "dorlix-field")
window.set_default_size(400, 60)
entry = Gtk.Entry()
window.add(entry)
entry.connect("changed", lambda e: say("text " + e.get_text()))
entry.connect("activate", lambda e: say("activate"))
window.connect("destroy", Gtk.main_quit)
reported = False


def on_focus(widget, _event):
    global reported
    if not reported:
        reported = True
        say("ready")
    return False


entry.connect("focus-in-event", on_focus)
window.show_all()
entry.grab_focus()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, Gtk.main_quit)
Gtk.main()
