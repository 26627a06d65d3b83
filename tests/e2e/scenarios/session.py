"""The session across the keyring and the page: a keyring locked at start, signing out
and in again."""

import json
import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.desktop import UnlockPrompter, clear_token, probe, store_token
from lib.paths import ARTIFACTS, PROGRAM, WEBDAV_SERVER
from lib.program import isolated_env, keep_log, launcher, read_status, stop
from lib.servers import free_port, port_open
from lib.trees import tree_digest
from lib.webdriver import INVOKE, WebDriver


PAGE_STATE = """
const done = arguments[arguments.length - 1];
const alert = document.querySelector(".alert-error");
done({text: document.body.innerText, alert: alert ? alert.textContent : null});
"""


LOCKED_ALERT = "Trousseau système verrouillé : déverrouillez-le pour reprendre la synchronisation."


def locked_keyring_scenario(x11):
    """The keyring locked at start, with the desktop's unlock prompter at hand: the
    program raises no prompt by itself, its window draws the login screen, which says
    what to do; once the keyring is unlocked the stored account is signed in without
    a restart."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-keyring-")
    user = "anne.keyring@example.org"
    env = isolated_env(tmp)
    config = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.drive")
    os.makedirs(config)
    with open(os.path.join(config, "settings.json"), "w") as out:
        json.dump({"webdavUrl": "http://127.0.0.1:9/dav", "appUrl": "http://127.0.0.1:9/app", "username": user,
                   "org": "Atelier", "syncRoot": None, "syncZone": None, "deviceName": "Poste e2e",
                   "forcedWritable": [], "forcedReadonly": [], "notifications": False}, out)
    launch = os.path.join(tmp, "launch")
    pid_file = os.path.join(tmp, "pid")
    with open(launch, "w") as out:
        out.write("#!/bin/sh\n")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            out.write(f"export {name}=\"{env[name]}\"\n")
        out.write(f"echo $$ >\"{pid_file}\"\nexec \"{PROGRAM}\" \"$@\" >\"{tmp}/program.log\" 2>&1\n")
    os.chmod(launch, 0o755)
    stored = store_token(user, "jeton-e2e", "e2e")
    if not check("jeton rangé dans le trousseau", stored.returncode == 0, stored.stderr):
        return
    port = free_port()
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=dict(os.environ, VANTOREL_AUTOMATION="1"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    web = WebDriver(port)
    locked = probe("lock-keyring")
    try:
        if not check("trousseau verrouillé avant le lancement", locked.returncode == 0, locked.stderr):
            return
        if not wait_for(lambda: port_open(port), 10):
            check("WebKitWebDriver démarre", False)
            return
        with UnlockPrompter() as prompter:
            web.start(launch)
            login = wait_for(lambda: (lambda page: page if page.get("alert") else None)(web.run(PAGE_STATE)), 30)
            check("trousseau verrouillé : l'écran de connexion dit quoi faire",
                  login and "Bon retour" in login["text"] and login["alert"].startswith(LOCKED_ALERT + " (")
                  and "locked" in login["alert"], json.dumps(login, ensure_ascii=False))
            session = web.run(INVOKE, "get_session", {})
            check("trousseau verrouillé : session non connectée, avec l'erreur du trousseau",
                  session.get("ok", {}).get("connected") is False
                  and session["ok"].get("keychainError", "").startswith(LOCKED_ALERT),
                  json.dumps(session, ensure_ascii=False))
            check("trousseau verrouillé : le programme ne lève aucune invite de déverrouillage",
                  prompter.prompts == 0, f"{prompter.prompts} invite(s) à l'écran")
        unlocked = probe("unlock-keyring", "vantorel-test")
        check("trousseau déverrouillé", unlocked.returncode == 0, unlocked.stderr)
        connected = wait_for(lambda: web.run(INVOKE, "get_session", {}).get("ok", {}).get("connected"), 15)
        check("trousseau déverrouillé : connecté sans redémarrage", connected)
        main_screen = wait_for(lambda: "Bon retour" not in web.run(PAGE_STATE)["text"], 10)
        check("trousseau déverrouillé : l'écran de connexion laisse place au drive", main_screen)
    finally:
        probe("unlock-keyring", "vantorel-test")
        clear_token(user)
        web.stop()
        stop(driver)
        pid = read_status(pid_file)
        if pid:
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        keep_log(tmp, "e2e-keyring-program.log")
        shutil.rmtree(tmp, ignore_errors=True)


RESIGN_SIGN_IN = """
const done = arguments[arguments.length - 1];
const [email, token] = [arguments[0], arguments[1]];
const fill = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event("input", {bubbles: true}));
};
const emailInput = document.querySelector("form.login-form input[type=email]");
const tokenInput = document.getElementById("login-token");
if (!emailInput || !tokenInput) { done(false); return; }
fill(emailInput, email);
fill(tokenInput, token);
setTimeout(() => {
  document.querySelector("form.login-form button[type=submit]").click();
  done(true);
}, 100);
"""

RESIGN_SIGN_OUT = """
const done = arguments[arguments.length - 1];
const link = document.querySelector("button.sign-out");
if (link) { link.click(); }
done(!!link);
"""


def sign_in_again_scenario():
    """Sign out and in again through the page: the drive must come out unchanged."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-resign-")
    os.chmod(tmp, 0o755)  # apache's workers, run as nobody under root, must reach the drive
    served = os.path.join(tmp, "served")
    zone = os.path.join(served, "Mon Drive")
    local = os.path.join(tmp, "local")
    os.makedirs(local)
    for folder in range(3):
        os.makedirs(os.path.join(zone, f"dossier {folder}"))
        for i in range(40):
            with open(os.path.join(zone, f"dossier {folder}", f"fichier {i}.txt"), "w") as out:
                out.write(f"contenu {i} du dossier {folder}\n" + "." * i)
    user, token = "alice@example.org", "jeton de test"
    started = subprocess.run([WEBDAV_SERVER, "start", "apache", served, user, token], capture_output=True,
                             text=True, timeout=60)
    if not check("serveur WebDAV du scénario de reconnexion", started.returncode == 0, started.stderr):
        shutil.rmtree(tmp, ignore_errors=True)
        return
    url, pidfile = started.stdout.split("\n")[:2]
    env = isolated_env(tmp)
    env["VANTOREL_AUTOMATION"] = "1"
    config = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.drive")
    os.makedirs(config)
    with open(os.path.join(config, "settings.json"), "w") as out:
        json.dump({"webdavUrl": url, "appUrl": "http://127.0.0.1:9", "username": None, "org": None,
                   "syncRoot": local, "syncZone": "/Mon Drive", "deviceName": "poste e2e",
                   "forcedWritable": [], "forcedReadonly": [], "notifications": False}, out)
    binary, _ = launcher(tmp)
    port = free_port()
    driver_log = open(os.path.join(ARTIFACTS, "e2e-resign-webdriver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                              stderr=subprocess.STDOUT)
    web = WebDriver(port)

    def status():
        reply = web.run(INVOKE, "get_sync_status", {})
        return reply.get("ok") if isinstance(reply, dict) else None

    def signed_in_and_synced(previous_sync):
        current = status()
        return (current and current.get("phase") == "idle" and current.get("lastSync")
                and current.get("lastSync") != previous_sync and current)

    try:
        if not wait_for(lambda: port_open(port), 10):
            check("WebKitWebDriver démarre (reconnexion)", False)
            return
        web.start(binary)
        login = wait_for(lambda: web.run("arguments[0](!!document.getElementById('login-token'))"), 30)
        if not check("reconnexion : l'écran de connexion s'affiche", login):
            return
        web.run(RESIGN_SIGN_IN, user, token)
        first = wait_for(lambda: signed_in_and_synced(None), 120, 0.5)
        check("reconnexion : la première synchronisation se termine", first, json.dumps(status()))
        before = tree_digest(zone)
        check("reconnexion : le dossier local reçoit le drive", tree_digest(local) == before,
              f"{len(tree_digest(local))} éléments sur {len(before)}")

        check("reconnexion : « Se déconnecter » dans la page", web.run(RESIGN_SIGN_OUT))
        back = wait_for(lambda: web.run("arguments[0](!!document.getElementById('login-token'))"), 30)
        check("reconnexion : retour à l'écran de connexion", back)
        web.run(RESIGN_SIGN_IN, user, token)
        again = wait_for(lambda: signed_in_and_synced(first.get("lastSync") if first else None),
                         120, 0.5)
        check("reconnexion : la synchronisation suivante se termine", again, json.dumps(status()))
        after = tree_digest(zone)
        added = sorted(set(after) - set(before))
        changed = sorted(k for k in before if after.get(k) != before[k])
        check("reconnexion : le drive est inchangé (noms et empreintes)", not added and not changed,
              f"ajoutés {added[:5]} ({len(added)}), changés {changed[:5]} ({len(changed)})")
        check("reconnexion : le dossier local est inchangé", tree_digest(local) == before)
    finally:
        web.stop()
        stop(driver)
        driver_log.close()
        keep_log(tmp, "e2e-resign-program.log")
        subprocess.run([WEBDAV_SERVER, "stop", pidfile], timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)
