#!/usr/bin/python3
"""Plays the desktop's status-notifier host on a private session bus: owns the watcher name,
waits for the application's item, and clicks the menu entries named on the command line in
order (with --pause seconds between them). Prints one line per step."""
import argparse
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("labels", nargs="+")
    parser.add_argument("--pause", type=float, default=1.0)
    parser.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()

    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    items = []
    state = {"code": 1}

    def call(name, path, iface, method, params, reply):
        return bus.call_sync(name, path, iface, method, params, GLib.VariantType(reply), Gio.DBusCallFlags.NONE,
                             5000, None)

    def find(layout, label):
        ident, props, children = layout
        if props.get("label", "").replace("_", "") == label:
            return ident
        for child in children:
            found = find(child, label)
            if found is not None:
                return found
        return None

    def click_all(owner, path):
        menu_path = call(owner, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)").unpack()[0]
        title = call(owner, path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Title")), "(v)").unpack()[0]
        print("item", title, flush=True)
        labels = list(args.labels)

        def next_click():
            if not labels:
                state["code"] = 0
                loop.quit()
                return False
            label = labels.pop(0)
            layout = call(owner, menu_path, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()[1]
            ident = find(layout, label)
            if ident is None:
                print("missing", label, flush=True)
                loop.quit()
                return False
            call(owner, menu_path, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)), "()")
            print("clicked", label, flush=True)
            GLib.timeout_add(int(args.pause * 1000), next_click)
            return False

        GLib.idle_add(next_click)

    def on_call(connection, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            owner, item_path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            invocation.return_value(None)
            items.append(owner + item_path)
            GLib.idle_add(lambda: click_all(owner, item_path) and False)
        else:
            invocation.return_value(None)

    def on_get(connection, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("watching", flush=True), None)
    GLib.timeout_add(int(args.timeout * 1000), loop.quit)
    loop.run()
    sys.exit(state["code"])


if __name__ == "__main__":
    main()
