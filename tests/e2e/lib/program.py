"""Starting the program: alone, under strace, or through WebKitWebDriver, each in
folders of its own, and ending what a scenario started."""

import json
import os
import re
import shutil
import subprocess

from lib.checks import wait_for
from lib.paths import ARTIFACTS, PROGRAM
from lib.servers import free_port, port_open
from lib.webdriver import WebDriver


def launcher(tmp):
    """The driver starts this script; it records the program's exit status."""
    path = os.path.join(tmp, "launch")
    status = os.path.join(tmp, "status")
    with open(path, "w") as out:
        out.write("#!/bin/sh\n"
                  f"\"{PROGRAM}\" \"$@\" >\"{tmp}/program.log\" 2>&1\n"
                  f"echo $? >\"{status}.tmp\" && mv \"{status}.tmp\" \"{status}\"\n")
    os.chmod(path, 0o755)
    return path, status


def stop(process):
    """Asks a process a scenario started to end; kills it when it does not within 10 s."""
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def keep_log(tmp, name):
    """Copies the program's log of a scenario's folder into the artifacts as `name`."""
    log = os.path.join(tmp, "program.log")
    if os.path.exists(log):
        shutil.copy(log, os.path.join(ARTIFACTS, name))


def read_status(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def isolated_env(tmp):
    env = dict(os.environ)
    env.pop("VANTOREL_AUTOMATION", None)
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
        env[name] = os.path.join(tmp, name.lower())
        os.makedirs(env[name], exist_ok=True)
    return env


def write_settings(env, values):
    folder = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.drive")
    os.makedirs(folder, exist_ok=True)
    settings = {"webdavUrl": "https://drive.vantorel.example", "appUrl": "https://app.vantorel.example",
                "username": None, "org": None, "syncRoot": None, "syncZone": None,
                "deviceName": "Poste e2e", "forcedWritable": [], "forcedReadonly": [],
                "notifications": False}
    settings.update(values)
    with open(os.path.join(folder, "settings.json"), "w") as out:
        json.dump(settings, out, indent=2)


class DrivenProgram:
    """A program started by WebKitWebDriver with its own environment; the
    launcher writes the program's pid (the same after a restart in place)."""

    def __init__(self, program, env, tmp, name):
        self.tmp = tmp
        self.name = name
        self.pid_file = os.path.join(tmp, "pid")
        self.launch = os.path.join(tmp, "launch")
        with open(self.launch, "w") as out:
            out.write("#!/bin/sh\n"
                      f"echo $$ >\"{self.pid_file}\"\n"
                      f"exec \"{program}\" \"$@\" >>\"{tmp}/program.log\" 2>&1\n")
        os.chmod(self.launch, 0o755)
        self.port = free_port()
        self.env = dict(env, VANTOREL_AUTOMATION="1")
        self.driver = None
        self.web = WebDriver(self.port)

    def __enter__(self):
        self.driver_log = open(os.path.join(ARTIFACTS, f"e2e-{self.name}-webdriver.log"), "w")
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                       stdout=self.driver_log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: port_open(self.port), 10):
            raise RuntimeError("WebKitWebDriver ne démarre pas")
        self.web.start(self.launch)
        return self

    def pid(self):
        try:
            with open(self.pid_file) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            return None

    def __exit__(self, *exc):
        self.web.stop()
        pid = self.pid()
        if pid and os.path.exists(f"/proc/{pid}"):
            try:
                os.kill(pid, 15)
            except OSError:
                pass
        stop(self.driver)
        self.driver_log.close()
        keep_log(self.tmp, f"e2e-{self.name}-program.log")
        return False


def end_programs_of(tmp):
    """Ends the copies of the program started with this scenario's folders.
    Closing a WebDriver session only hides the window, so a copy that the
    scenario did not quit itself would run on beside the next scenarios."""
    marker = f"XDG_CONFIG_HOME={tmp}{os.sep}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
            if any(e.startswith(marker) for e in environ) and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(PROGRAM):
                os.kill(int(entry), 15)
        except (OSError, ValueError):
            continue


def traced_run(args, env, trace):
    """Runs the program under strace, recording every file it opens. A program
    that does not end in time is ended by its process id; None then."""
    pid_file = trace + ".pid"
    wrapped = ["sh", "-c", 'echo $$ >"$0"; exec "$@"', pid_file, *args]
    try:
        return subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,creat", "-o", trace, *wrapped],
                              env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pid = read_status(pid_file)
        if pid:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        return None


def opened_files(trace):
    with open(trace) as f:
        return [m.group(1) for m in re.finditer(r'open(?:at)?\((?:[^,]*, )?"([^"]*)"', f.read())]
