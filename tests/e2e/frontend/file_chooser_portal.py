"""A stand-in for the desktop's file chooser, answering GTK over D-Bus.

With GTK_USE_PORTAL=1, GTK asks org.freedesktop.portal.FileChooser for every
native file dialog instead of drawing its own window, which no WebDriver can
reach. This process owns that name on the test's private session bus and
answers each request from a queue folder the test fills:

    <queue>/answer   the path to hand back (removed once used); none = cancel
    <queue>/log      one JSON line per request: method, title and options

Run:  python3 file_chooser_portal.py <bus address> <queue folder>
It prints "ready" once the name is owned.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="s" name="title" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

BUS_NAME = "org.freedesktop.portal.Desktop"
OBJECT_PATH = "/org/freedesktop/portal/desktop"


def plain(value):
    """Options as JSON-friendly values (byte strings decoded, variants unpacked)."""
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).rstrip(b"\0").decode(errors="replace")
    if isinstance(value, list) and value and all(isinstance(b, int) for b in value):
        return bytes(value).rstrip(b"\0").decode(errors="replace")
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


class Portal:
    def __init__(self, connection, queue):
        self.connection = connection
        self.queue = queue

    def take_answer(self):
        path = os.path.join(self.queue, "answer")
        try:
            with open(path, encoding="utf-8") as f:
                answer = f.read().strip()
            os.unlink(path)
            return answer or None
        except FileNotFoundError:
            return None

    def on_call(self, connection, sender, path, interface, method, parameters, invocation):
        _, title, options = parameters.unpack()
        token = options.get("handle_token", "t")
        handle = f"{OBJECT_PATH}/request/{sender[1:].replace('.', '_')}/{token}"
        answer = self.take_answer()
        with open(os.path.join(self.queue, "log"), "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "title": title, "options": plain(options),
                                "answer": answer}) + "\n")
        invocation.return_value(GLib.Variant("(o)", (handle,)))
        # The caller listens on the handle; answer once it has the reply.
        GLib.timeout_add(100, self.respond, sender, handle, answer)

    def respond(self, sender, handle, answer):
        if answer is None:
            # GTK 3.24 reads "uris" from every response, a cancelled one too, and
            # walks an uninitialised list when it is missing (a crash in GTK's
            # response handler, seen as a bare WebDriverException): a cancel
            # carries an empty list.
            body = GLib.Variant("(ua{sv})", (1, {"uris": GLib.Variant("as", [])}))
        else:
            uri = GLib.filename_to_uri(answer, None)
            body = GLib.Variant("(ua{sv})", (0, {"uris": GLib.Variant("as", [uri])}))
        self.connection.emit_signal(sender, handle, "org.freedesktop.portal.Request", "Response", body)
        return False

    def on_get_property(self, connection, sender, path, interface, name):
        return GLib.Variant("u", 3) if name == "version" else None


def main():
    address, queue = sys.argv[1], sys.argv[2]
    os.makedirs(queue, exist_ok=True)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    connection = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    portal = Portal(connection, queue)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    connection.register_object(OBJECT_PATH, node.interfaces[0], portal.on_call, portal.on_get_property, None)
    reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "RequestName", GLib.Variant("(su)", (BUS_NAME, 4)), GLib.VariantType("(u)"),
                                 Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        sys.exit(f"could not own {BUS_NAME}")
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
