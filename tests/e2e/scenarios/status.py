"""What the window's status says after a pass: « À jour » only when it is true."""

import json
import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.desktop import clear_token, store_token
from lib.paths import ARTIFACTS, WEBDAV_SERVER
from lib.program import end_programs_of, isolated_env, keep_log, launcher, stop, write_settings
from lib.servers import free_port, port_open
from lib.webdriver import INVOKE, WebDriver

USER = "claire"
TOKEN = "jeton-statut"

READ_FOOT = """const done = arguments[arguments.length - 1];
const line = document.querySelector('.sidebar-foot .sync-state');
done(line ? line.textContent : null);"""


def wrong_zone_scenario():
    """A first sync whose zone the drive does not have (a wrong address or zone): the window
    names it as a failure, never a green « À jour » with no file; once the zone is there, an
    item left out of the pass (a named pipe) keeps the status from saying all is in order."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-status-")
    os.chmod(tmp, 0o755)  # the server runs under a user of its own
    served = os.path.join(tmp, "served")
    os.makedirs(os.path.join(served, "Autre zone"))
    root = os.path.join(tmp, "Drive")
    os.makedirs(root)
    with open(os.path.join(root, "notes.txt"), "w") as out:
        out.write("à envoyer\n")
    env = isolated_env(tmp)
    env["VANTOREL_AUTOMATION"] = "1"
    started = subprocess.run([WEBDAV_SERVER, "start", "apache", served, USER, TOKEN],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, WEBDAV_SERVER_OWNER=str(os.getpid())))
    if not check("serveur WebDAV du statut démarré", started.returncode == 0, started.stderr):
        shutil.rmtree(tmp, ignore_errors=True)
        return
    url, pidfile = started.stdout.split()[:2]
    write_settings(env, {"webdavUrl": url, "username": USER, "syncRoot": root,
                         "syncZone": "/Mon Drive", "deviceName": "Poste du statut"})
    binary, _ = launcher(tmp)
    port = free_port()
    driver_log = open(os.path.join(ARTIFACTS, "e2e-status-webdriver.log"), "w")
    driver = None
    web = WebDriver(port)
    try:
        stored = store_token(USER, TOKEN, "Vantorel Drive", timeout=30)
        if not check("statut : jeton rangé dans le trousseau", stored.returncode == 0, stored.stderr):
            return
        driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                                  stderr=subprocess.STDOUT)
        if not wait_for(lambda: port_open(port), 10):
            check("WebKitWebDriver démarre (statut)", False)
            return
        web.start(binary)
        missing = ("Zone introuvable sur le drive : /Mon Drive. Rien n'est envoyé ni supprimé tant "
                   "qu'elle n'est pas trouvée ; vérifiez l'adresse du serveur et la zone choisie.")
        shown = wait_for(lambda: web.run(READ_FOOT) == missing, 60, 0.5)
        check("zone absente du drive : la fenêtre la nomme comme un échec, pas « À jour »", shown,
              json.dumps(web.run(READ_FOOT), ensure_ascii=False))
        check("zone absente du drive : rien n'y est envoyé",
              not os.path.exists(os.path.join(served, "Mon Drive")))
        web.screenshot(os.path.join(ARTIFACTS, "e2e-status-missing-zone.png"))

        # made by this test's user: the server, under a user of its own, must be able to write
        os.makedirs(os.path.join(served, "Mon Drive"))
        os.chmod(os.path.join(served, "Mon Drive"), 0o777)
        os.mkfifo(os.path.join(root, "tube"))
        left = (f"1 fichier envoyé · Lien ou fichier spécial laissé de côté : {root}/tube. Il reste "
                "sur cette machine, non synchronisé. · ")

        def foot_after_sync():
            text = web.run(READ_FOOT) or ""
            if text.startswith(left):
                return text
            web.run(INVOKE, "sync_now", {})
            return None

        foot = wait_for(foot_after_sync, 60, 1)
        check("élément laissé de côté : la fenêtre le dit au lieu de « À jour »", foot,
              json.dumps(web.run(READ_FOOT), ensure_ascii=False))
        check("la zone retrouvée reçoit le fichier local",
              os.path.exists(os.path.join(served, "Mon Drive", "notes.txt")))

        os.remove(os.path.join(root, "tube"))

        def in_order():
            text = web.run(READ_FOOT) or ""
            if text.startswith("À jour · "):
                return text
            web.run(INVOKE, "sync_now", {})
            return None

        check("plus rien laissé de côté : la fenêtre dit « À jour »", wait_for(in_order, 60, 1),
              json.dumps(web.run(READ_FOOT), ensure_ascii=False))
    finally:
        web.stop()
        if driver:
            stop(driver)
        driver_log.close()
        end_programs_of(tmp)
        clear_token(USER)
        subprocess.run([WEBDAV_SERVER, "stop", pidfile], capture_output=True, timeout=30)
        keep_log(tmp, "e2e-status-program.log")
        shutil.rmtree(tmp, ignore_errors=True)
