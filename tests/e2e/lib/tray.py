"""The program's tray icons and menu, read and clicked over D-Bus with gdbus."""

import re
import subprocess

from lib.paths import TITLE


def gdbus(*args):
    out = subprocess.run(["gdbus", "call", "--session", *args], capture_output=True, text=True,
                         timeout=10)
    if out.returncode != 0:
        raise RuntimeError(out.stderr.strip())
    return out.stdout


def tray_items():
    out = gdbus("-d", "org.kde.StatusNotifierWatcher", "-o", "/StatusNotifierWatcher", "-m",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems")
    return re.findall(r"'([^']+)'", out)


def split_item(item):
    """A registered item is "service/path" or just a service (default path)."""
    slash = item.find("/")
    if slash <= 0:
        return item, "/StatusNotifierItem"
    return item[:slash], item[slash:]


def item_property(service, path, name):
    return gdbus("-d", service, "-o", path, "-m", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", name)


def program_tray():
    """The item whose tooltip or title names the program, with its menu path."""
    for item in tray_items():
        service, path = split_item(item)
        try:
            text = item_property(service, path, "ToolTip") + item_property(service, path, "Title")
            menu = item_property(service, path, "Menu")
        except RuntimeError:
            continue
        found = re.search(r"objectpath '([^']+)'", menu)
        if TITLE in text and found:
            return service, found.group(1)
    return None


def menu_items(service, menu_path):
    layout = gdbus("-d", service, "-o", menu_path, "-m", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "[]")
    items = []
    for match in re.finditer(r"\((\d+), \{([^}]*)\}", layout):
        label = re.search(r"'label': <'([^']*)'>", match.group(2))
        kind = re.search(r"'type': <'([^']*)'>", match.group(2))
        items.append((int(match.group(1)), label.group(1) if label else None,
                      kind.group(1) if kind else "standard"))
    return items


def click(service, menu_path, item_id):
    gdbus("-d", service, "-o", menu_path, "-m", "com.canonical.dbusmenu.Event", str(item_id),
          "clicked", "<int32 0>", "0")


def connection_pid(service):
    out = gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                "org.freedesktop.DBus.GetConnectionUnixProcessID", service)
    return int(re.search(r"uint32 (\d+)", out).group(1))


def tray_items_of(pid):
    found = []
    for item in tray_items():
        try:
            if connection_pid(split_item(item)[0]) == pid:
                found.append(item)
        except (RuntimeError, AttributeError):
            continue
    return found
