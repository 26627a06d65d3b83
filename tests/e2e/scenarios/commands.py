"""The commands as a user and a faulty page call them: signing in through the browser,
and the arguments every command must refuse before anything reaches the drive."""

import json
import os
import shutil
import subprocess
import tempfile

from lib.checks import check, wait_for
from lib.desktop import clear_token, fake_browser, fake_desktop, stored_token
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


# The page's call with one text argument made of `prefix` and `times` "n"s,
# built in the page: a megabyte never crosses the WebDriver channel.
INVOKE_LONG = """
const done = arguments[arguments.length - 1];
const [command, key, prefix, times, others] = arguments;
const args = Object.assign({}, others);
args[key] = prefix + "n".repeat(times);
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


def refused_arguments_scenario():
    """What a faulty page may send: every command refuses, before any request,
    a drive path outside the zones and text that no name can hold, and the drive
    comes out unchanged."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-refusals-")
    user, token = "denis.refus@example.org", "jeton des refus"
    drive = start_drive(tmp, user, token, {"Mon Drive/garder.txt": "à garder\n",
                                            "Mon Drive/sous/b.txt": "b\n", "Autre/c.txt": "c\n"})
    if not drive:
        shutil.rmtree(tmp, ignore_errors=True)
        return
    url, pidfile, served = drive
    upload = os.path.join(tmp, "up.txt")
    with open(upload, "w") as out:
        out.write("envoi\n")
    try:
        env = isolated_env(tmp)
        write_settings(env, {"webdavUrl": url, "appUrl": "http://127.0.0.1:9"})
        before = tree_digest(served)
        with DrivenProgram(PROGRAM, env, tmp, "refusals") as program:
            web = program.web
            connected = web.run(INVOKE, "connect_with_token", {"username": user, "token": token})
            if not check("refus : connexion par jeton", connected.get("ok", {}).get("connected"),
                         json.dumps(connected, ensure_ascii=False)):
                return

            def invalid_path(shown):
                return {"err": {"code": "other", "message": f"chemin distant invalide : {shown}"}}
            path_calls = [
                ("delete_entry", {"path": ""}, ""),
                ("delete_entry", {"path": "/"}, "/"),
                ("delete_entry", {"path": "/Mon Drive"}, "/Mon Drive"),
                ("delete_entry", {"path": "Mon Drive/garder.txt"}, "Mon Drive/garder.txt"),
                ("delete_entry", {"path": "/Mon Drive/../Autre"}, "/Mon Drive/../Autre"),
                ("delete_entry", {"path": "/Mon Drive/./garder.txt"}, "/Mon Drive/./garder.txt"),
                ("delete_entry", {"path": "/Mon Drive//garder.txt"}, "/Mon Drive//garder.txt"),
                ("create_folder", {"path": "/Nouvelle zone"}, "/Nouvelle zone"),
                ("create_folder", {"path": "/Mon Drive/sous/.."}, "/Mon Drive/sous/.."),
                ("rename_entry", {"from": "/Mon Drive/garder.txt", "to": "/Mon Drive/../garder.txt"},
                 "/Mon Drive/../garder.txt"),
                ("rename_entry", {"from": "/Autre", "to": "/Mon Drive/Autre"}, "/Autre"),
                ("open_file", {"path": ""}, ""),
                ("download_file", {"path": "/Mon Drive/.."}, "/Mon Drive/.."),
                ("upload_file", {"folder": "/", "localPath": upload}, "/"),
                ("upload_file", {"folder": "/Mon Drive/..", "localPath": upload}, "/Mon Drive/.."),
                # Names some servers read as another place: a "\\", or a compatibility
                # form that is ".." or holds a "/".
                ("delete_entry", {"path": "/Mon Drive/..\\Autre\\c.txt"}, "/Mon Drive/..\\Autre\\c.txt"),
                ("list_dir", {"path": "/Mon Drive\\..\\Autre"}, "/Mon Drive\\..\\Autre"),
                ("delete_entry", {"path": "/Mon Drive/\u2025/Autre/c.txt"}, "/Mon Drive/\u2025/Autre/c.txt"),
                ("delete_entry", {"path": "/Mon Drive/\uff0e\uff0e/Autre"}, "/Mon Drive/\uff0e\uff0e/Autre"),
                ("rename_entry", {"from": "/Mon Drive/garder.txt", "to": "/Mon Drive/..\uff0fgarder.txt"},
                 "/Mon Drive/..\uff0fgarder.txt"),
                ("list_dir", {"path": "/"}, "/"),
            ]
            for command, args, shown in path_calls:
                answer = web.run(INVOKE, command, args)
                check(f"refus : {command} {json.dumps(args, ensure_ascii=False)}", answer == invalid_path(shown),
                      json.dumps(answer, ensure_ascii=False))

            def invalid_text(command, key):
                return {"err": f"commande {command} : argument « {key} » invalide : il contient un caractère "
                               "nul ou un caractère UTF-16 incomplet"}
            text_calls = [
                ("create_folder", {"path": "/Mon Drive/a<NUL>b"}, "path"),
                ("create_folder", {"path": "/Mon Drive/a<SURROGATE>b"}, "path"),
                ("upload_file", {"folder": "/Mon Drive", "localPath": upload + "<NUL>x"}, "localPath"),
                ("rename_entry", {"from": "/Mon Drive/garder.txt", "to": "/Mon Drive/g<SURROGATE>"}, "to"),
                ("set_hosts", {"webdavUrl": url + "/Autre<NUL>", "appUrl": "http://127.0.0.1:9"}, "webdavUrl"),
                ("connect_with_token", {"username": user, "token": token + "<NUL>x"}, "token"),
                ("list_dir", {"path": "/Mon Drive<SURROGATE>"}, "path"),
            ]
            for command, args, key in text_calls:
                answer = web.run(INVOKE_BUILT, command, args)
                check(f"refus : {command} {json.dumps(args, ensure_ascii=False)}",
                      answer == invalid_text(command, key), json.dumps(answer, ensure_ascii=False))

            cut = "/Mon Drive/" + "n" * 109 + "…"
            long_calls = [
                ("list_dir", "path", "/Mon Drive/", 1 << 20, {},
                 f"chemin distant trop long ({11 + (1 << 20)} octets pour 4096 au plus) : {cut}"),
                ("delete_entry", "path", "/Mon Drive/", 9000, {},
                 f"chemin distant trop long (9011 octets pour 4096 au plus) : {cut}"),
                ("create_folder", "path", "/Mon Drive/", 70000, {},
                 f"chemin distant trop long (70011 octets pour 4096 au plus) : {cut}"),
                ("create_folder", "path", "/Mon Drive/", 5000, {},
                 f"chemin distant trop long (5011 octets pour 4096 au plus) : {cut}"),
                ("create_folder", "path", "/Mon Drive/", 256, {},
                 "nom trop long dans le chemin distant (256 octets pour 255 au plus) : " + "n" * 120 + "…"),
                ("upload_file", "folder", "/Mon Drive/", 300, {"localPath": upload},
                 "nom trop long dans le chemin distant (300 octets pour 255 au plus) : " + "n" * 120 + "…"),
            ]
            for command, key, prefix, times, others, message in long_calls:
                answer = web.run(INVOKE_LONG, command, key, prefix, times, others)
                check(f"refus : {command} d'un {key} de {len(prefix) + times} octets",
                      answer == {"err": {"code": "other", "message": message}},
                      json.dumps(answer, ensure_ascii=False)[:400])

            def invalid_zone(zone):
                return {"err": {"code": "other", "message": f"Zone invalide : « {zone} ». Une zone est un dossier "
                                                            "à la racine du drive, comme « /Mon Drive »."}}
            for zone in ["", "/", "/Mon Drive/sous", "/Mon Drive/..", "/\u2025", "Mon Drive", "/Mon Drive/"]:
                answer = web.run(INVOKE, "set_sync_zone", {"path": zone})
                check(f"refus : set_sync_zone {json.dumps(zone, ensure_ascii=False)}", answer == invalid_zone(zone),
                      json.dumps(answer, ensure_ascii=False))

            unknown = web.run(INVOKE_BUILT, {"repeat": "x", "times": 1 << 20}, {})
            text = unknown.get("err", "") if isinstance(unknown, dict) else ""
            check("refus : un nom de commande de 1 Mio est cité en abrégé",
                  text.startswith("commande inconnue : xxx") and len(text) < 200, f"{len(text)} caractères")

            session = web.run(INVOKE, "get_session", {}).get("ok") or {}
            check("refus : l'adresse du drive est inchangée", session.get("webdavUrl") == url,
                  json.dumps(session, ensure_ascii=False))
            check("refus : aucune zone enregistrée", session.get("syncZone") is None,
                  json.dumps(session, ensure_ascii=False))
            check("refus : le jeton du trousseau est inchangé", stored_token(user) == token)
            listing = web.run(INVOKE, "list_dir", {"path": "/Mon Drive"})
            check("refus : le drive répond toujours",
                  sorted(e.get("name") for e in listing.get("ok", [])) == ["garder.txt", "sous"],
                  json.dumps(listing, ensure_ascii=False)[:300])
        after = tree_digest(served)
        check("refus : le drive est inchangé", after == before,
              f"disparus {sorted(set(before) - set(after))}, apparus {sorted(set(after) - set(before))}")
    finally:
        clear_token(user)
        subprocess.run([WEBDAV_SERVER, "stop", pidfile], timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)


def another_address_scenario():
    """Changing the drive's address while signed in, as the settings page does: the
    account is signed out and nothing of it reaches the other drive, neither its
    token nor its files; the previews it opened go; signing in there starts afresh."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-address-")
    user, token = "elise.adresse@example.org", "jeton des adresses"
    os.chmod(tmp, 0o755)  # apache's workers reach each drive through it
    for name in ("a", "b"):
        os.makedirs(os.path.join(tmp, name))
    first = start_drive(os.path.join(tmp, "a"), user, token, {"Mon Drive/premier.txt": "du premier\n",
                                                             "Autre/vu.txt": "ouvert\n"})
    if not first:
        shutil.rmtree(tmp, ignore_errors=True)
        return
    second = start_drive(os.path.join(tmp, "b"), user, token, {"Mon Drive/second.txt": "du second\n"})
    if not second:
        subprocess.run([WEBDAV_SERVER, "stop", first[1]], timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)
        return
    local = os.path.join(tmp, "local")
    os.makedirs(local)
    try:
        env = isolated_env(tmp)
        fake_desktop(env, tmp)
        write_settings(env, {"webdavUrl": first[0], "appUrl": "http://127.0.0.1:9"})
        preview = os.path.join(env["XDG_CACHE_HOME"], "com.vantorel.drive", "apercu")
        second_before = tree_digest(second[2])
        with DrivenProgram(PROGRAM, env, tmp, "address") as program:
            web = program.web
            connected = web.run(INVOKE, "connect_with_token", {"username": user, "token": token})
            if not check("adresse : connexion au premier drive", connected.get("ok", {}).get("connected"),
                         json.dumps(connected, ensure_ascii=False)):
                return
            web.run(INVOKE, "set_sync_root", {"path": local})
            web.run(INVOKE, "set_sync_zone", {"path": "/Mon Drive"})
            web.run(INVOKE, "sync_now", {})
            check("adresse : le premier drive est synchronisé",
                  wait_for(lambda: os.path.exists(os.path.join(local, "premier.txt")), 30))
            opened = web.run(INVOKE, "open_file", {"path": "/Autre/vu.txt"})
            check("adresse : un fichier hors zone ouvert en aperçu",
                  os.path.exists(os.path.join(preview, "vu.txt")), json.dumps(opened, ensure_ascii=False))
            local_before = tree_digest(local)

            moved = web.run(INVOKE, "set_hosts", {"webdavUrl": second[0], "appUrl": "http://127.0.0.1:9"})
            session = moved.get("ok") or {}
            check("adresse : une autre adresse déconnecte le compte, sans dossier ni zone",
                  session.get("connected") is False and session.get("username") is None
                  and session.get("syncRoot") is None and session.get("syncZone") is None
                  and session.get("webdavUrl") == second[0], json.dumps(moved, ensure_ascii=False))
            check("adresse : le jeton du premier drive a quitté le trousseau", stored_token(user) is None)
            check("adresse : les aperçus ont été effacés", not os.path.exists(preview))
            web.run(INVOKE, "sync_now", {})
            check("adresse : le second drive n'a rien reçu", tree_digest(second[2]) == second_before)
            check("adresse : le dossier local n'a rien reçu", tree_digest(local) == local_before)

            again = web.run(INVOKE, "connect_with_token", {"username": user, "token": token})
            session = again.get("ok") or {}
            check("adresse : connexion au second drive, à choisir de nouveau",
                  session.get("connected") is True and session.get("syncZone") is None,
                  json.dumps(again, ensure_ascii=False))
            web.run(INVOKE, "sync_now", {})
            check("adresse : toujours rien d'un drive dans l'autre",
                  tree_digest(second[2]) == second_before and tree_digest(local) == local_before)
            out = web.run(INVOKE, "disconnect", {})
            check("adresse : déconnexion", (out.get("ok") or {}).get("connected") is False,
                  json.dumps(out, ensure_ascii=False))
            check("adresse : plus aucun jeton dans le trousseau", stored_token(user) is None)
    finally:
        clear_token(user)
        for drive in (first, second):
            subprocess.run([WEBDAV_SERVER, "stop", drive[1]], timeout=60)
        shutil.rmtree(tmp, ignore_errors=True)
