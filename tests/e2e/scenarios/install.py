"""The program as a user installs it: `cmake --install` into a scratch prefix, then
the installed program started, its window matched to the launcher entry, and the
start-at-login entry it writes."""

import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.paths import PROGRAM, TITLE
from lib.program import DrivenProgram, isolated_env
from lib.webdriver import INVOKE

ENTRY = "com.vantorel.drive.desktop"


def entry_keys(path):
    """The keys of an entry's main group."""
    keys, in_main = {}, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                in_main = line == "[Desktop Entry]"
            elif in_main and "=" in line:
                key, value = line.split("=", 1)
                keys.setdefault(key.strip(), value.strip())
    return keys


def icon_files(prefix, name):
    found = []
    for root, _, files in os.walk(os.path.join(prefix, "share", "icons", "hicolor")):
        found += [os.path.join(root, f) for f in files if os.path.splitext(f)[0] == name]
    return found


def installed_program_scenario(x11):
    build = os.path.dirname(os.path.realpath(PROGRAM))
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-install-")
    try:
        prefix = os.path.join(tmp, "prefix")
        installed = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                                   capture_output=True, text=True)
        check("cmake --install dans un préfixe jetable", installed.returncode == 0,
              installed.stdout + installed.stderr)
        program = os.path.join(prefix, "bin", "vantorel-drive")
        launcher = os.path.join(prefix, "share", "applications", ENTRY)
        if installed.returncode != 0 or not os.path.exists(launcher):
            return
        keys = entry_keys(launcher)
        check("l'entrée du lanceur nomme le programme installé", keys.get("Exec") == program, keys.get("Exec"))

        env = isolated_env(tmp)
        with DrivenProgram(program, env, tmp, "installed") as driven:
            window = wait_for(lambda: x11.find(TITLE, driven.pid()), 20)
            check("le programme installé ouvre sa fenêtre", window is not None)
            if window:
                names = x11.wm_class(window)
                wanted = keys.get("StartupWMClass")
                check("la classe de la fenêtre est celle que nomme le lanceur (StartupWMClass)",
                      wanted is not None and names == (wanted, wanted), f"{names} / {wanted}")

            enabled = driven.web.run(INVOKE, "autostart.enable", {})
            check("démarrage à la connexion activé", enabled == {"ok": None}, str(enabled))
            autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart", ENTRY)
            written = entry_keys(autostart) if os.path.exists(autostart) else {}
            exec_program = written.get("Exec", "")
            check("l'entrée de démarrage lance le programme installé, qui existe",
                  exec_program == program and os.access(exec_program, os.X_OK), exec_program)
            icon = written.get("Icon", "")
            check("l'icône de l'entrée de démarrage est celle du lanceur, installée dans hicolor",
                  icon == keys.get("Icon") and len(icon_files(prefix, icon)) == 4,
                  f"{icon}: {icon_files(prefix, icon)}")
            disabled = driven.web.run(INVOKE, "autostart.disable", {})
            check("démarrage à la connexion désactivé, entrée retirée",
                  disabled == {"ok": None} and not os.path.exists(autostart), str(disabled))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
