"""Starts that fail or recover: a broken data folder, a zero-filled settings file."""

import json
import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.desktop import AccessibilityBus, desktop_env, probe
from lib.paths import PROGRAM
from lib.program import isolated_env, stop


def make_state_db_a_folder(data):
    os.makedirs(os.path.join(data, "state.db"))
    return os.path.join(data, "state.db")


def make_state_db_garbage(data):
    os.makedirs(data)
    with open(os.path.join(data, "state.db"), "wb") as out:
        out.write(b"pas une base de donn\xc3\xa9es, mais assez long pour en avoir l'air" * 20)
    return os.path.join(data, "state.db")


def make_data_folder_a_file(data):
    os.makedirs(os.path.dirname(data), exist_ok=True)
    with open(data, "w") as out:
        out.write("pas un dossier")
    return data


STARTUP_FAILURES = [
    # (case, how the data folder is broken; it returns what stands in the way)
    ("state.db impossible à ouvrir", make_state_db_a_folder),
    ("state.db illisible", make_state_db_garbage),
    ("dossier de données impossible à ouvrir", make_data_folder_a_file),
]


def broken_database_scenario():
    """A start that fails, launched as the desktop does (no terminal): the
    reason is shown in a dialog, written to the log, and the program ends with
    a failure status once the dialog is closed."""
    for case, breakage in STARTUP_FAILURES:
        tmp = tempfile.mkdtemp(prefix="vantorel-e2e-db-")
        program = None
        try:
            env = desktop_env(isolated_env(tmp))
            in_the_way = breakage(os.path.join(env["XDG_DATA_HOME"], "com.vantorel.drive"))
            with AccessibilityBus():
                err_path = os.path.join(tmp, "stderr")
                with open(err_path, "w") as err:
                    program = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
                shown = probe("dialog-text", str(program.pid), "30")
                dialog = json.loads(shown.stdout or "{}").get("texts") if shown.returncode == 0 else None
                check(f"{case} : une boîte de dialogue le dit",
                      dialog is not None and dialog[:1] == ["Vantorel Drive n'a pas pu démarrer"]
                      and len(dialog) == 2 and dialog[1].startswith("Base d'état locale : "),
                      shown.stdout + shown.stderr)
                check(f"{case} : la boîte dit quoi faire",
                      dialog is not None and len(dialog) == 2
                      and f"déplacez ou renommez « {in_the_way} », puis relancez Vantorel Drive" in dialog[1],
                      shown.stdout + shown.stderr)
                check(f"{case} : le programme attend la fermeture de la boîte", program.poll() is None)
                closed = probe("close-dialog", str(program.pid))
                try:
                    code = program.wait(30)
                except subprocess.TimeoutExpired:
                    check(f"{case} : échec au démarrage", False, "le programme ne s'arrête pas"
                          + (" (boîte non fermée)" if closed.returncode != 0 else ""))
                    continue
            check(f"{case} : échec au démarrage", code != 0, f"statut {code}")
            with open(err_path) as err:
                stderr = err.read()
            check(f"{case} : l'erreur est écrite sur la sortie d'erreur", stderr.strip() != "", stderr)
            log_path = os.path.join(env["XDG_STATE_HOME"], "com.vantorel.drive", "vantorel-drive.log")
            logged = open(log_path).read() if os.path.exists(log_path) else ""
            check(f"{case} : l'erreur est écrite dans le journal",
                  "erreur au lancement de Vantorel Drive : Base d'état locale : " in logged, logged)
        finally:
            if program is not None and program.poll() is None:
                program.kill()
                program.wait()
            shutil.rmtree(tmp, ignore_errors=True)


def zero_filled_settings_scenario():
    # A settings.json zero-filled by a crash: the program warns with the position and
    # starts on the defaults, leaving the file as it is.
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-settings-")
    program = None
    try:
        env = isolated_env(tmp)
        folder = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.drive")
        os.makedirs(folder)
        settings = os.path.join(folder, "settings.json")
        zeros = b"\0" * 4096
        with open(settings, "wb") as f:
            f.write(zeros)
        output = os.path.join(tmp, "output.log")
        with open(output, "wb") as out:
            program = subprocess.Popen([PROGRAM], env=env, stdout=out, stderr=subprocess.STDOUT)
        expected = ("[WARN][vantorel_drive_lib::config] settings.json illisible "
                    "(expected value at line 1 column 1) — réinitialisation")

        def logged():
            with open(output, encoding="utf-8", errors="replace") as f:
                return expected in f.read()

        check("settings.json rempli de zéros : avertissement avec sa position", wait_for(logged, 30))
        check("le programme démarre malgré tout", program.poll() is None,
              f"statut {program.returncode}")
        with open(settings, "rb") as f:
            check("settings.json rempli de zéros laissé tel quel", f.read() == zeros)
    finally:
        if program is not None and program.poll() is None:
            stop(program)
        shutil.rmtree(tmp, ignore_errors=True)
