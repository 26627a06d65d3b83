"""The private desktop session around the program: its keyring, its accessibility
bus, and default applications that record what they are asked to open."""

import json
import os
import subprocess
import threading
import sys

from lib.checks import wait_for
from lib.paths import PROBE
from lib.tray import gdbus


def probe(*args, timeout=60):
    return subprocess.run([PROBE, *args], capture_output=True, text=True, timeout=timeout)


class AccessibilityBus:
    """The desktop's accessibility bus, started for a scenario that reads a
    dialog the way a screen reader does, and stopped with everything it started."""

    def __enter__(self):
        self.launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True)
        wait_for(lambda: "true" in gdbus("-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                                         "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"), 10)
        return self

    def __exit__(self, *exc):
        try:
            os.killpg(self.launcher.pid, 15)
        except ProcessLookupError:
            pass
        self.launcher.wait(10)


class UnlockPrompter:
    """The desktop's keyring prompter, on the bus for the whole scenario as the desktop
    keeps it (it quits when idle and is started again here, as the bus would start it).
    Each unlock prompt it puts on the screen is counted and ended at once, as a user
    pressing Cancel would end it."""

    BINARY = "/usr/libexec/gcr-prompter"

    def __init__(self):
        self.prompts = 0
        self._stop = threading.Event()
        self._process = None
        self._thread = threading.Thread(target=self._keep, daemon=True)

    def __enter__(self):
        self._start()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(30)
        self._end()

    def _start(self):
        self._process = subprocess.Popen([self.BINARY], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self._process.poll() is not None or "true" in gdbus(
            "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
            "org.freedesktop.DBus.NameHasOwner", "org.gnome.keyring.SystemPrompter"), 10)

    def _end(self):
        if self._process is not None and self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()

    def _keep(self):
        from lib.x11 import X11  # a connection of this thread's own: Xlib is not shared across threads
        x11 = X11()
        while not self._stop.is_set():
            if self._process.poll() is not None:
                self._start()
            elif x11.shown_windows_of(self._process.pid):
                self.prompts += 1
                self._end()
            self._stop.wait(0.1)


def desktop_env(env):
    """The environment of a start from the desktop: with its accessibility bridge."""
    env = dict(env)
    env.pop("NO_AT_BRIDGE", None)
    env.pop("GTK_A11Y", None)
    return env


def fake_desktop(env, tmp):
    """Default applications that record what they were asked to open: a file
    manager for folders and a viewer for text files."""
    log = os.path.join(tmp, "opened.log")
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    for name, kind in (("files", "inode/directory"), ("viewer", "text/plain")):
        script = os.path.join(tmp, name)
        with open(script, "w") as out:
            out.write(f"#!/bin/sh\necho \"{name} $1\" >> \"{log}\"\n")
        os.chmod(script, 0o755)
        with open(os.path.join(applications, f"e2e-{name}.desktop"), "w") as out:
            out.write(f"[Desktop Entry]\nType=Application\nName={name}\nExec={script} %f\n"
                      f"MimeType={kind};\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
        out.write("[Default Applications]\ninode/directory=e2e-files.desktop\n"
                  "text/plain=e2e-viewer.desktop\n")

    def opened():
        try:
            with open(log) as f:
                return f.read().splitlines()
        except OSError:
            return []
    return opened


def store_token(account, token, label, timeout=20):
    """Stores a token in the session's keyring where the program looks for it."""
    return subprocess.run(["secret-tool", "store", f"--label={label}", "service", "com.vantorel.drive",
                           "account", account], input=token, text=True, capture_output=True, timeout=timeout)


def clear_token(account):
    subprocess.run(["secret-tool", "clear", "service", "com.vantorel.drive", "account", account],
                   capture_output=True, timeout=20)


BROWSER = r'''
import json
import sys
import urllib.error
import urllib.parse
import urllib.request

# A browser that signs the user in at once: it comes back to the program's
# loopback listener, first with a request of its own (an icon), then with the
# answer of the web application.
url = sys.argv[1]
query = urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)
port, state = query["port"][0], query["state"][0]
visits = [{"opened": url}]


def fetch(path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=60) as answer:
            return {"path": path, "status": answer.status, "body": answer.read().decode()}
    except urllib.error.HTTPError as error:
        return {"path": path, "status": error.code, "body": error.read().decode()}
    except OSError as error:
        return {"path": path, "status": None, "body": str(error)}


visits.append(fetch("/favicon.ico"))
answer = urllib.parse.urlencode({"token": TOKEN, "state": state, "username": USER, "org": ORG})
visits.append(fetch("/auth/retour?" + answer))
with open(LOG, "a") as out:
    out.write(json.dumps(visits) + "\n")
'''


def fake_browser(env, tmp, user, token, org):
    """The default web browser of the session: it answers the program's pairing
    page as the web application would once the user has signed in. Returns a
    function giving, per visit, the URL opened and the listener's answers."""
    log = os.path.join(tmp, "browser.log")
    script = os.path.join(tmp, "browser")
    with open(script, "w") as out:
        out.write(f"#!{sys.executable}\nTOKEN, USER, ORG, LOG = {token!r}, {user!r}, {org!r}, {log!r}\n"
                  + BROWSER)
    os.chmod(script, 0o755)
    applications = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(applications, exist_ok=True)
    with open(os.path.join(applications, "e2e-browser.desktop"), "w") as out:
        out.write(f"[Desktop Entry]\nType=Application\nName=browser\nExec={script} %u\n"
                  "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as out:
        out.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                  "x-scheme-handler/https=e2e-browser.desktop\n")

    def visits():
        try:
            with open(log) as f:
                return [json.loads(line) for line in f]
        except (OSError, ValueError):
            return []
    return visits


def stored_token(account):
    """The token the session's keyring holds for the account, or None."""
    found = subprocess.run(["secret-tool", "lookup", "service", "com.vantorel.drive", "account", account],
                           capture_output=True, text=True, timeout=20)
    return found.stdout if found.returncode == 0 else None
