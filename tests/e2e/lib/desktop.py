"""The private desktop session around the program: its keyring, its accessibility
bus, and default applications that record what they are asked to open."""

import os
import subprocess
import threading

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
