"""A signed update installed through the page, and the program restarted as the new one."""

import json
import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.desktop import clear_token, store_token
from lib.paths import PROGRAM
from lib.program import DrivenProgram, isolated_env, write_settings
from lib.servers import Recorder, make_certificates, serve
from lib.webdriver import INVOKE


CLICK_BUTTON = """
const done = arguments[arguments.length - 1];
const button = [...document.querySelectorAll("button")]
  .find((b) => !b.disabled && b.textContent.trim().endsWith(arguments[0]));
if (button) button.click();
done(!!button);
"""


def update_scenario():
    """A signed update from a local HTTPS endpoint, installed through the page's
    button: the restarted program is the new one."""
    build = os.path.dirname(PROGRAM)
    current, following = (os.path.join(build, f"vantorel-drive-e2e-{r}") for r in ("current", "next"))
    tool = os.path.join(build, "vantorel-update-key")
    if not check("programmes de test des mises à jour présents",
                 all(os.access(p, os.X_OK) for p in (current, following, tool))):
        return
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-update-")
    servers = []
    try:
        env = isolated_env(tmp)
        ca, cert, key = make_certificates(tmp)
        public = subprocess.run([tool, "generate", os.path.join(tmp, "update.key")],
                                capture_output=True, text=True, check=True).stdout.strip()
        signature = subprocess.run([tool, "sign", os.path.join(tmp, "update.key"), following],
                                   capture_output=True, text=True, check=True).stdout.strip()
        installed = os.path.join(tmp, "bin", "vantorel-drive")
        os.makedirs(os.path.dirname(installed))
        shutil.copy2(current, installed)

        class Updates(Recorder):
            routes = {}
            seen = []

        class Dav(Recorder):
            routes = {}
            seen = []

        updates = serve(Updates, (cert, key))
        dav = serve(Dav)
        servers += [updates, dav]
        origin = f"https://127.0.0.1:{updates.server_address[1]}"
        with open(following, "rb") as f:
            Updates.routes["/vantorel-drive"] = (200, "application/octet-stream", f.read())

        # A restored session whose first sync pass shows the running version in its User-Agent.
        user = "e2e-update@example.org"
        store_token(user, "jeton", "Vantorel Drive").check_returncode()
        root = os.path.join(tmp, "Drive")
        os.makedirs(root)
        write_settings(env, {"webdavUrl": f"http://127.0.0.1:{dav.server_address[1]}", "username": user,
                             "syncRoot": root, "syncZone": "/Mon Drive"})
        env.update(VANTOREL_E2E_UPDATER_ENDPOINT=f"{origin}/latest.json",
                   VANTOREL_E2E_UPDATER_PUBKEY=public, VANTOREL_E2E_CA_FILE=ca)

        def agents():
            return {agent for (_, _, agent) in Dav.seen}

        with DrivenProgram(installed, env, tmp, "update") as program:
            web = program.web
            version = web.run(INVOKE, "app.version", {}).get("ok", "")
            major, minor, _ = (int(n) for n in version.split("."))
            newer = f"{major}.{minor + 1}.0"
            Updates.routes["/latest.json"] = (200, "application/json", json.dumps({
                "version": newer, "notes": "Essai", "pub_date": None,
                "platforms": {"linux-x86_64": {"url": f"{origin}/vantorel-drive", "signature": signature}},
            }).encode())
            check("la première passe parle avec la version de la page",
                  wait_for(lambda: agents() == {f"VantorelDrive/{version}"}, 20), str(agents()))

            check("page des réglages ouverte", wait_for(lambda: web.run(CLICK_BUTTON, "Réglages"), 20))
            check("« Vérifier » pressé", wait_for(lambda: web.run(CLICK_BUTTON, "Vérifier"), 10))
            offered = wait_for(lambda: web.run(CLICK_BUTTON, "Installer et redémarrer"), 20)
            check(f"la mise à jour {newer} est proposée puis installée par le bouton", offered)
            check("la vérification parle avec la version de la page",
                  [a for (_, p, a) in Updates.seen if p == "/latest.json"][:1] == [f"VantorelDrive/{version}"],
                  str(Updates.seen[:2]))

            pid = program.pid()
            restarted = wait_for(lambda: f"VantorelDrive/{newer}" in agents(), 60)
            check(f"le programme redémarré est la version {newer}", restarted, str(agents()))
            exe = os.readlink(f"/proc/{pid}/exe") if pid and os.path.exists(f"/proc/{pid}") else ""
            check("le processus redémarré exécute le programme installé", exe == installed, exe)
            with open(installed, "rb") as f, open(following, "rb") as g:
                check("le programme installé est le paquet signé", f.read() == g.read())
    finally:
        for server in servers:
            server.shutdown()
        clear_token("e2e-update@example.org")
        shutil.rmtree(tmp, ignore_errors=True)
