#!/usr/bin/python3
"""A desktop portal of the tests' own on a private bus.

Owns org.freedesktop.portal.Desktop and serves, at /org/freedesktop/portal/desktop, the
GlobalShortcuts, RemoteDesktop and Clipboard interfaces and the host Registry as the
xdg-desktop-portal documentation defines them: methods answer with a Request handle built from
the caller's handle_token, the result follows as the Request's Response signal, sessions live at
/org/freedesktop/portal/desktop/session/SENDER/TOKEN.

Scripted by a JSON configuration (--config, or Configure on the control object):
  global_shortcuts, remote_desktop, clipboard   interface versions; 0 leaves it out (default 1, 2, 1)
  registry            serve org.freedesktop.host.portal.Registry (default true)
  responses           {"Iface.Method": code or [code for the 1st call, 2nd call, ...]} (default 0)
  silent              ["Iface.Method", ...] never send a Response
  response_delay_ms   {"Iface.Method": ms} send the Response this late (a user reading a dialog)
  errors              {"Iface.Method": "d-bus error name"} fail the method call itself
  response_first      send the Response before the method's reply (legal, and racy for a
                      client that subscribes only after the reply)
  ignore_handle_token make up the Request path, as portals before 0.9 did
  granted_devices     RemoteDesktop devices the user grants (default: what was asked)
  restore_tokens      hand out restore tokens for persist_mode 2 (default true)
  clipboard_enabled   what Start answers to a session that asked for the clipboard (default true)

The control object /org/dorlix/PortalMock (interface org.dorlix.PortalMock) reports every call
as JSON (Calls), emits Activated/Deactivated, and closes sessions as the desktop would. For the
clipboard it plays a pasting program: Transfer emits SelectionTransfer and, once the client calls
SelectionWrite, reads the pipe it handed over (or, with read false, never reads it); HangUp closes
the pipe's reading end as a pasting program that quits would; Transferred tells what arrived;
OwnerChanged emits SelectionOwnerChanged.
"""

import argparse
import fcntl
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVICE = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
GS = "org.freedesktop.portal.GlobalShortcuts"
RD = "org.freedesktop.portal.RemoteDesktop"
CLIP = "org.freedesktop.portal.Clipboard"
REGISTRY = "org.freedesktop.host.portal.Registry"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
CONTROL_PATH = "/org/dorlix/PortalMock"
CONTROL = "org.dorlix.PortalMock"

XML = {
    GS: """
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession"><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/></method>
    <method name="BindShortcuts"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/><arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="request_handle" direction="out"/></method>
    <method name="ListShortcuts"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="request_handle" direction="out"/></method>
    <signal name="Activated"><arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/></signal>
    <signal name="Deactivated"><arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/></signal>
    <signal name="ShortcutsChanged"><arg type="o" name="session_handle"/><arg type="a(sa{sv})" name="shortcuts"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>""",
    RD: """
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="o" name="handle" direction="out"/></method>
    <method name="Start"><arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/><arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="i" name="keycode" direction="in"/>
      <arg type="u" name="state" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/><arg type="i" name="keysym" direction="in"/>
      <arg type="u" name="state" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>""",
    CLIP: """
  <interface name="org.freedesktop.portal.Clipboard">
    <method name="RequestClipboard"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/></method>
    <method name="SetSelection"><arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/></method>
    <method name="SelectionWrite"><arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="serial" direction="in"/><arg type="h" name="fd" direction="out"/></method>
    <method name="SelectionWriteDone"><arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="serial" direction="in"/><arg type="b" name="success" direction="in"/></method>
    <signal name="SelectionOwnerChanged"><arg type="o" name="session_handle"/>
      <arg type="a{sv}" name="options"/></signal>
    <signal name="SelectionTransfer"><arg type="o" name="session_handle"/><arg type="s" name="mime_type"/>
      <arg type="u" name="serial"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>""",
    REGISTRY: """
  <interface name="org.freedesktop.host.portal.Registry">
    <method name="Register"><arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/></method>
    <property name="version" type="u" access="read"/>
  </interface>""",
    SESSION: """
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}" name="details"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>""",
    CONTROL: """
  <interface name="org.dorlix.PortalMock">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Sessions"><arg type="s" direction="out"/></method>
    <method name="Configure"><arg type="s" name="json" direction="in"/></method>
    <method name="EmitActivated"><arg type="o" name="session"/><arg type="s" name="id"/><arg type="t" name="ts"/></method>
    <method name="EmitDeactivated"><arg type="o" name="session"/><arg type="s" name="id"/><arg type="t" name="ts"/></method>
    <method name="CloseSession"><arg type="o" name="session"/></method>
    <method name="Transfer"><arg type="o" name="session"/><arg type="s" name="mime_type"/><arg type="b" name="read"/>
      <arg type="u" direction="out"/></method>
    <method name="Transferred"><arg type="u" name="serial"/><arg type="s" direction="out"/></method>
    <method name="HangUp"><arg type="u" name="serial"/></method>
    <method name="OwnerChanged"><arg type="o" name="session"/><arg type="b" name="session_is_owner"/></method>
  </interface>""",
}


def interface_info(name):
    return Gio.DBusNodeInfo.new_for_xml("<node>%s</node>" % XML[name]).interfaces[0]


def sender_element(sender):
    return sender.lstrip(":").replace(".", "_")


class Portal:
    def __init__(self, connection, config):
        self.bus = connection
        self.config = {
            "global_shortcuts": 1, "remote_desktop": 2, "clipboard": 1, "registry": True,
            "responses": {}, "silent": [], "errors": {}, "response_first": False, "response_delay_ms": {},
            "ignore_handle_token": False, "granted_devices": None, "restore_tokens": True,
            "clipboard_enabled": True,
        }
        self.config.update(config)
        self.calls = []
        self.counts = {}
        self.sessions = {}  # path -> {"kind", "sender", "bound", "started", "devices", "registration"}
        self.registered = {}  # sender -> app id
        self.portal_callers = set()
        self.made_up_tokens = 0
        self.restore_tokens = 0
        self.session_count = 0
        self.registrations = []
        self.transfers = {}  # serial -> {"session", "mime_type", "read", "fd", "data", "eof", "done"}
        self.register_portal_object()
        self.bus.register_object(CONTROL_PATH, interface_info(CONTROL), self.on_control, None, None)
        # A client that leaves the bus closes its sessions, as the real portal does.
        self.bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                  "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self.on_owner_changed)

    def register_portal_object(self):
        for registration in self.registrations:
            self.bus.unregister_object(registration)
        self.registrations = []
        offered = [(GS, "global_shortcuts"), (RD, "remote_desktop"), (CLIP, "clipboard")]
        for interface, key in offered:
            if self.config.get(key):
                self.registrations.append(self.bus.register_object(
                    PATH, interface_info(interface), self.on_portal_call, self.on_property, None))
        if self.config.get("registry"):
            self.registrations.append(self.bus.register_object(
                PATH, interface_info(REGISTRY), self.on_portal_call, self.on_property, None))

    # --- properties -----------------------------------------------------------------------------
    def on_property(self, _connection, _sender, _path, interface, name):
        if name == "AvailableDeviceTypes":
            return GLib.Variant("u", 7)
        versions = {GS: "global_shortcuts", RD: "remote_desktop", CLIP: "clipboard"}
        return GLib.Variant("u", int(self.config.get(versions.get(interface, ""), 1) or 1))

    # --- requests -------------------------------------------------------------------------------
    def response_code(self, key):
        scripted = self.config["responses"].get(key, 0)
        count = self.counts.get(key, 0)
        self.counts[key] = count + 1
        if isinstance(scripted, list):
            return scripted[min(count, len(scripted) - 1)] if scripted else 0
        return scripted

    def request_path(self, sender, options):
        token = options.get("handle_token", "")
        if self.config["ignore_handle_token"] or not token:
            self.made_up_tokens += 1
            token = "mock%d" % self.made_up_tokens
        return "%s/request/%s/%s" % (PATH, sender_element(sender), token)

    def answer(self, invocation, key, request, respond):
        """Replies with the Request handle; `respond` gives the results of a successful request."""
        code = self.response_code(key)

        def emit():
            results = respond() if code == 0 else {}
            self.bus.emit_signal(None, request, REQUEST, "Response", GLib.Variant("(ua{sv})", (code, results)))
            return False

        silent = key in self.config["silent"]
        if not silent and self.config["response_first"]:
            emit()
        invocation.return_value(GLib.Variant("(o)", (request,)))
        if not silent and not self.config["response_first"]:
            delay_ms = self.config["response_delay_ms"].get(key, 0)
            if self.config["ignore_handle_token"]:
                # A client can only learn a made-up path from the reply, so such portals were
                # usable only because a dialog came first; an instant Response would be lost.
                delay_ms = max(delay_ms, 300)
            if delay_ms:
                GLib.timeout_add(delay_ms, emit)
            else:
                GLib.idle_add(emit)

    def session_path(self, sender, options):
        self.session_count += 1
        token = options.get("session_handle_token") or "mocksession%d" % self.session_count
        return "%s/session/%s/%s" % (PATH, sender_element(sender), token)

    def new_session(self, sender, path, kind, entry):
        """Called when CreateSession succeeds: the session exists from its Response on."""
        entry["session"] = path
        registration = self.bus.register_object(path, interface_info(SESSION), self.on_session_call,
                                                self.on_property, None)
        self.sessions[path] = {"kind": kind, "sender": sender, "bound": False, "started": False,
                               "devices": 0, "registration": registration, "persist": 0, "types": 0,
                               "start_called": False, "clipboard_requested": False, "clipboard_enabled": False,
                               "offer": None}
        return path

    def close_session(self, path, emit_closed):
        session = self.sessions.pop(path, None)
        if session is None:
            return
        self.bus.unregister_object(session["registration"])
        if emit_closed:
            self.bus.emit_signal(None, path, SESSION, "Closed", GLib.Variant("(a{sv})", ({},)))

    def own_session(self, path, sender, kind):
        session = self.sessions.get(path)
        if session is None or session["sender"] != sender or session["kind"] != kind:
            raise PortalError("org.freedesktop.portal.Error.NotFound", "no such session: %s" % path)
        return session

    # --- portal methods -------------------------------------------------------------------------
    def on_portal_call(self, _connection, sender, _path, interface, method, parameters, invocation):
        key = "%s.%s" % (interface.rsplit(".", 1)[-1], method)
        args = parameters.unpack()
        entry = {"call": key, "sender": sender}
        if method.startswith("NotifyKeyboard"):
            entry.update(session=args[0], state=args[3])
            entry["keysym" if method.endswith("Keysym") else "keycode"] = args[2]
        self.calls.append(entry)
        try:
            error = self.config["errors"].get(key)
            if error:
                raise PortalError(error, "scripted failure of %s" % key)
            if interface == REGISTRY:
                self.register(sender, args, entry)
                invocation.return_value(None)
                return
            self.portal_callers.add(sender)
            handler = getattr(self, "do_" + key.replace(".", "_"))
            handler(sender, args, entry, invocation, key)
        except PortalError as failure:
            entry["error"] = failure.name
            invocation.return_dbus_error(failure.name, failure.message)

    def register(self, sender, args, entry):
        app_id, _options = args
        entry["app_id"] = app_id
        if sender in self.registered:
            raise PortalError("org.freedesktop.portal.Error.Failed",
                              "Connection already associated with an application ID")
        if sender in self.portal_callers:
            raise PortalError("org.freedesktop.portal.Error.Failed",
                              "Registering must happen before any portal call")
        self.registered[sender] = app_id

    def do_GlobalShortcuts_CreateSession(self, sender, args, entry, invocation, key):
        (options,) = args
        request = self.request_path(sender, options)
        entry.update(options=options, request=request)
        path = self.session_path(sender, options)

        def results():
            self.new_session(sender, path, "shortcuts", entry)
            # The documentation gives session_handle as a string here, unlike RemoteDesktop's.
            return {"session_handle": GLib.Variant("s", path)}

        self.answer(invocation, key, request, results)

    def do_GlobalShortcuts_BindShortcuts(self, sender, args, entry, invocation, key):
        session_path, shortcuts, parent_window, options = args
        request = self.request_path(sender, options)
        entry.update(session=session_path, shortcuts=[[sid, info] for sid, info in shortcuts],
                     parent_window=parent_window, options=options, request=request)
        session = self.own_session(session_path, sender, "shortcuts")
        if session["bound"]:
            raise PortalError("org.freedesktop.portal.Error.Failed", "shortcuts of a session are bound once")
        session["bound"] = True

        def results():
            bound = [(sid, {"description": GLib.Variant("s", info.get("description", "")),
                            "trigger_description": GLib.Variant("s", info.get("preferred_trigger", ""))})
                     for sid, info in shortcuts]
            return {"shortcuts": GLib.Variant("a(sa{sv})", bound)}

        self.answer(invocation, key, request, results)

    def do_GlobalShortcuts_ListShortcuts(self, sender, args, entry, invocation, key):
        session_path, options = args
        request = self.request_path(sender, options)
        entry.update(session=session_path, request=request)
        self.own_session(session_path, sender, "shortcuts")
        self.answer(invocation, key, request, lambda: {"shortcuts": GLib.Variant("a(sa{sv})", [])})

    def do_RemoteDesktop_CreateSession(self, sender, args, entry, invocation, key):
        (options,) = args
        request = self.request_path(sender, options)
        entry.update(options=options, request=request)
        path = self.session_path(sender, options)

        def results():
            self.new_session(sender, path, "remote", entry)
            return {"session_handle": GLib.Variant("o", path)}

        self.answer(invocation, key, request, results)

    def do_RemoteDesktop_SelectDevices(self, sender, args, entry, invocation, key):
        session_path, options = args
        request = self.request_path(sender, options)
        entry.update(session=session_path, options=options, request=request)
        session = self.own_session(session_path, sender, "remote")
        session["types"] = options.get("types", 7)
        session["persist"] = options.get("persist_mode", 0)
        self.answer(invocation, key, request, lambda: {})

    def do_RemoteDesktop_Start(self, sender, args, entry, invocation, key):
        session_path, parent_window, options = args
        request = self.request_path(sender, options)
        entry.update(session=session_path, parent_window=parent_window, options=options, request=request)
        session = self.own_session(session_path, sender, "remote")
        session["start_called"] = True

        def results():
            granted = self.config["granted_devices"]
            session["devices"] = session["types"] if granted is None else granted
            session["started"] = True
            out = {"devices": GLib.Variant("u", session["devices"])}
            if session["clipboard_requested"]:
                session["clipboard_enabled"] = bool(self.config["clipboard_enabled"])
                out["clipboard_enabled"] = GLib.Variant("b", session["clipboard_enabled"])
            if session["persist"] == 2 and self.config["restore_tokens"] and self.config["remote_desktop"] >= 2:
                self.restore_tokens += 1
                out["restore_token"] = GLib.Variant("s", "restore-%d" % self.restore_tokens)
            return out

        self.answer(invocation, key, request, results)

    def notify(self, sender, args, entry, invocation):
        session_path, options, _code, _state = args
        entry["options"] = options
        session = self.own_session(session_path, sender, "remote")
        if not session["started"] or not session["devices"] & 1:
            raise PortalError("org.freedesktop.portal.Error.NotAllowed", "no keyboard access in this session")
        invocation.return_value(None)

    def do_RemoteDesktop_NotifyKeyboardKeysym(self, sender, args, entry, invocation, _key):
        self.notify(sender, args, entry, invocation)

    def do_RemoteDesktop_NotifyKeyboardKeycode(self, sender, args, entry, invocation, _key):
        self.notify(sender, args, entry, invocation)

    def do_Clipboard_RequestClipboard(self, sender, args, entry, invocation, _key):
        session_path, _options = args
        entry["session"] = session_path
        session = self.own_session(session_path, sender, "remote")
        if session["start_called"]:
            raise PortalError("org.freedesktop.portal.Error.Failed", "the clipboard is requested before Start")
        session["clipboard_requested"] = True
        invocation.return_value(None)

    def clipboard_session(self, session_path, sender):
        session = self.own_session(session_path, sender, "remote")
        if not session["started"] or not session["clipboard_enabled"]:
            raise PortalError("org.freedesktop.portal.Error.NotAllowed", "no clipboard access in this session")
        return session

    def do_Clipboard_SetSelection(self, sender, args, entry, invocation, _key):
        session_path, options = args
        entry.update(session=session_path, options=options)
        session = self.clipboard_session(session_path, sender)
        session["offer"] = options.get("mime_types", [])
        invocation.return_value(None)
        # The desktop tells every clipboard session who owns the selection now.
        details = {"mime_types": GLib.Variant("as", session["offer"]), "session_is_owner": GLib.Variant("b", True)}
        GLib.idle_add(lambda: self.emit_owner_changed(session_path, details))

    def emit_owner_changed(self, session_path, details):
        self.bus.emit_signal(None, PATH, CLIP, "SelectionOwnerChanged",
                             GLib.Variant("(oa{sv})", (session_path, details)))
        return False

    def do_Clipboard_SelectionWrite(self, sender, args, entry, invocation, _key):
        session_path, serial = args
        entry.update(session=session_path, serial=serial)
        self.clipboard_session(session_path, sender)
        transfer = self.transfers.get(serial)
        if transfer is None or transfer["session"] != session_path or transfer["fd"] is not None:
            raise PortalError("org.freedesktop.portal.Error.NotFound", "no such transfer: %d" % serial)
        read_end, write_end = os.pipe()
        # A small pipe, so that a paste of some kilobytes needs a reader that keeps reading.
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        os.set_blocking(read_end, False)
        transfer["fd"] = read_end
        if transfer["read"]:
            GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                              lambda *_: self.drain(transfer))
        fds = Gio.UnixFDList.new()
        fds.append(write_end)
        os.close(write_end)
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)

    def drain(self, transfer):
        """Reads what the pipe holds; False (no more watching) once the writer closed it."""
        while not transfer["eof"]:
            try:
                chunk = os.read(transfer["fd"], 65536)
            except BlockingIOError:
                return True
            if not chunk:
                transfer["eof"] = True
                os.close(transfer["fd"])
                transfer["fd"] = -1
            transfer["data"] += chunk
        return False

    def do_Clipboard_SelectionWriteDone(self, sender, args, entry, invocation, _key):
        session_path, serial, success = args
        entry.update(session=session_path, serial=serial, success=success)
        self.clipboard_session(session_path, sender)
        transfer = self.transfers.get(serial)
        if transfer is None:
            raise PortalError("org.freedesktop.portal.Error.NotFound", "no such transfer: %d" % serial)
        transfer["done"] = success
        invocation.return_value(None)

    def on_session_call(self, _connection, sender, path, _interface, method, _parameters, invocation):
        self.calls.append({"call": "Session." + method, "sender": sender, "session": path})
        session = self.sessions.get(path)
        if session is None or session["sender"] != sender:
            invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such session")
            return
        self.close_session(path, emit_closed=False)
        invocation.return_value(None)

    def on_owner_changed(self, _connection, _sender, _path, _interface, _signal, parameters):
        name, _old, new = parameters.unpack()
        if name.startswith(":") and not new:
            for path in [p for p, s in self.sessions.items() if s["sender"] == name]:
                self.close_session(path, emit_closed=False)

    # --- control --------------------------------------------------------------------------------
    def on_control(self, _connection, _sender, _path, _interface, method, parameters, invocation):
        args = parameters.unpack()
        if method == "Calls":
            invocation.return_value(GLib.Variant("(s)", (json.dumps(self.calls),)))
        elif method == "Sessions":
            live = {path: {k: v for k, v in s.items() if k != "registration"} for path, s in self.sessions.items()}
            invocation.return_value(GLib.Variant("(s)", (json.dumps(live),)))
        elif method == "Configure":
            self.config.update(json.loads(args[0]))
            self.register_portal_object()
            invocation.return_value(None)
        elif method in ("EmitActivated", "EmitDeactivated"):
            session, shortcut, timestamp = args
            signal = method[len("Emit"):]
            self.bus.emit_signal(None, PATH, GS, signal, GLib.Variant("(osta{sv})", (session, shortcut, timestamp, {})))
            invocation.return_value(None)
        elif method == "CloseSession":
            self.close_session(args[0], emit_closed=True)
            invocation.return_value(None)
        elif method == "Transfer":
            session, mime_type, read = args
            serial = len(self.transfers) + 1
            self.transfers[serial] = {"session": session, "mime_type": mime_type, "read": read, "fd": None,
                                      "data": b"", "eof": False, "done": None}
            self.bus.emit_signal(None, PATH, CLIP, "SelectionTransfer",
                                 GLib.Variant("(osu)", (session, mime_type, serial)))
            invocation.return_value(GLib.Variant("(u)", (serial,)))
        elif method == "Transferred":
            transfer = self.transfers.get(args[0])
            if transfer is None:
                invocation.return_dbus_error("org.freedesktop.DBus.Error.InvalidArgs", "no such transfer")
                return
            if transfer["read"] and transfer["fd"] not in (None, -1):
                self.drain(transfer)
            report = {"written": transfer["fd"] is not None, "data": transfer["data"].hex(), "eof": transfer["eof"],
                      "done": transfer["done"]}
            invocation.return_value(GLib.Variant("(s)", (json.dumps(report),)))
        elif method == "HangUp":
            transfer = self.transfers.get(args[0])
            if transfer is not None and transfer["fd"] not in (None, -1):
                os.close(transfer["fd"])
                transfer["fd"] = -1
            invocation.return_value(None)
        elif method == "OwnerChanged":
            session, is_owner = args
            self.emit_owner_changed(session, {"session_is_owner": GLib.Variant("b", is_owner)})
            invocation.return_value(None)


class PortalError(Exception):
    def __init__(self, name, message):
        super().__init__(message)
        self.name = name
        self.message = message


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="the private bus to serve on")
    parser.add_argument("--config", default="{}", help="JSON script, see above")
    options = parser.parse_args()
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    connection = Gio.DBusConnection.new_for_address_sync(options.address, flags, None, None)
    loop = GLib.MainLoop()
    connection.connect("closed", lambda *_: loop.quit())
    Portal(connection, json.loads(options.config))
    owned = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (SERVICE, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, 5000, None)
    if owned.unpack()[0] != 1:
        sys.exit("portal_mock: %s is taken" % SERVICE)
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
