"""The commands as a user and a faulty page call them: signing in through the browser,
and the arguments every command must refuse before anything reaches the drive."""

import json
import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.desktop import clear_token, fake_browser, stored_token
from lib.paths import PROGRAM, WEBDAV_SERVER
from lib.program import DrivenProgram, isolated_env, write_settings
from lib.trees import tree_digest
from lib.webdriver import INVOKE


PAGE_STATE = """
const done = arguments[arguments.length - 1];
const alert = document.querySelector(".alert-error");
done({login: !!document.querySelector(".login"), text: document.body.innerText,
      alert: alert ? alert.textContent : null});
"""

CLICK_BROWSER_SIGN_IN = """
const done = arguments[arguments.length - 1];
const button = document.querySelector(".login-providers button");
if (button) { button.click(); }
done(!!button);
"""

# The page's call with arguments that JSON from outside cannot carry as they
# are: "<NUL>" becomes U+0000 and "<SURROGATE>" a lone high surrogate, and a
# command name given as {"repeat": text, "times": n} is that text repeated.
INVOKE_BUILT = """
const done = arguments[arguments.length - 1];
const build = (text) => text.split("<NUL>").join("\\u0000").split("<SURROGATE>").join("\\ud800");
let command = arguments[0];
if (typeof command === "object") { command = command.repeat.repeat(command.times); }
const args = {};
for (const [key, value] of Object.entries(arguments[1])) {
  args[key] = typeof value === "string" ? build(value) : value;
}
window.webkit.messageHandlers.vantorel.postMessage({cmd: command, args})
  .then((reply) => {
    try { done(JSON.parse(reply)); } catch (e) { done({notText: reply}); }
  }, (error) => done({rejected: String(error && error.message || error)}));
"""


def start_drive(tmp, user, token, files):
    """A real WebDAV server for the scenario: its URL, pid file and served folder,
    or None when it does not start."""
    os.chmod(tmp, 0o755)  # apache's workers, run as nobody under root, must reach the drive
    served = os.path.join(tmp, "served")
    for rel, content in files.items():
        path = os.path.join(served, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(content)
    started = subprocess.run([WEBDAV_SERVER, "start", "apache", served, user, token], capture_output=True,
                             text=True, timeout=60)
    if not check("serveur WebDAV du scénario", started.returncode == 0, started.stderr):
        return None
    url, pidfile = started.stdout.split("\n")[:2]
    return url, pidfile, served


def browser_sign_in_scenario():
    """Signing in through the browser from the login screen: the program waits
    for the browser to come back with the account, as long as the user needs."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-pairing-")
    user, token, org = "claire.navigateur@example.org", "jeton du navigateur", "Atelier Lumière"
    drive = start_drive(tmp, user, token, {"Mon Drive/bonjour.txt": "bonjour\n"})
    if not drive:
        shutil.rmtree(tmp, ignore_errors=True)
        return
    url, pidfile, _ = drive
    try:
        env = isolated_env(tmp)
        write_settings(env, {"webdavUrl": url, "appUrl": "http://127.0.0.1:9/espace"})
        visits = fake_browser(env, tmp, user, token, org)
        with DrivenProgram(PROGRAM, env, tmp, "pairing") as program:
            web = program.web
            login = wait_for(lambda: web.run(PAGE_STATE).get("login"), 30)
            if not check("appairage : l'écran de connexion s'affiche", login):
                return
            check("appairage : « Continuer avec Google » cliqué", web.run(CLICK_BROWSER_SIGN_IN))
            signed_in = wait_for(lambda: not web.run(PAGE_STATE).get("login"), 60, 0.2)
            page = web.run(PAGE_STATE)
            check("appairage : l'écran de connexion laisse place au drive", signed_in,
                  json.dumps(page, ensure_ascii=False)[:400])
            session = web.run(INVOKE, "get_session", {}).get("ok") or {}
            check("appairage : session connectée au compte et à l'organisation du navigateur",
                  session.get("connected") is True and session.get("username") == user
                  and session.get("org") == org, json.dumps(session, ensure_ascii=False))
            seen = wait_for(visits, 10) or [[]]
            visit = seen[0]
            opened = visit[0].get("opened", "") if visit else ""
            check("appairage : le navigateur ouvre la page d'appairage de l'application",
                  opened.startswith("http://127.0.0.1:9/espace/auth/device?port=")
                  and "&name=Poste%20e2e" in opened, opened)
            answers = [(v.get("path"), v.get("status")) for v in visit[1:]]
            check("appairage : l'icône demandée par le navigateur reçoit 404, le retour 200",
                  [status for _, status in answers] == [404, 200], json.dumps(visit, ensure_ascii=False))
            check("appairage : la page de retour dit que l'appareil est autorisé",
                  len(visit) == 3 and "Appareil autorisé." in visit[2].get("body", ""))
            check("appairage : le jeton est rangé dans le trousseau", stored_token(user) == token)
    finally:
        clear_token(user)
        subprocess.run([WEBDAV_SERVER, "stop", pidfile], timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)
