"""The window, the bridge and the page's policy, the tray menu, a start without the
automation switch, and a second launch."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time

from lib.checks import check, wait_for
from lib.paths import ARTIFACTS, PROGRAM, TITLE
from lib.program import isolated_env, keep_log, launcher, opened_files, read_status, stop, traced_run
from lib.servers import free_port, port_open
from lib.tray import click, menu_items, program_tray, tray_items, tray_items_of
from lib.webdriver import INVOKE, WebDriver


FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then((r) => done("loaded " + r.status), (e) => done("blocked " + e));
"""

EVENTS = """
const done = arguments[arguments.length - 1];
const bridge = window.__vantorelBridge;
const original = bridge.event;
const seen = [];
bridge.event = function (name, payload) { seen.push([name, payload]); return original.apply(this, arguments); };
const call = (cmd, args) => window.webkit.messageHandlers.vantorel.postMessage({cmd, args}).then(JSON.parse);
const pause = () => new Promise((resolve) => setTimeout(resolve, 400));
(async () => {
  const listened = await call("event.listen", {event: "e2e:ping"});
  await call("event.emit", {event: "e2e:ping", payload: {n: 1, text: "é\\"'"}});
  await call("event.emit", {event: "e2e:other", payload: 2});
  await pause();
  const first = seen.slice();
  await call("event.unlisten", {event: "e2e:ping", id: listened.ok});
  await call("event.emit", {event: "e2e:ping", payload: 3});
  await pause();
  bridge.event = original;
  done({first, after: seen.length});
})().catch((e) => done({error: String(e)}));
"""

INLINE_SCRIPT = """
const done = arguments[arguments.length - 1];
window.__inlineRan = false;
const s = document.createElement("script");
s.textContent = "window.__inlineRan = true;";
document.head.appendChild(s);
setTimeout(() => done(window.__inlineRan), 300);
"""


class Probe(http.server.BaseHTTPRequestHandler):
    hits = 0

    def do_GET(self):  # noqa: N802
        Probe.hits += 1
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"reached")

    def log_message(self, *args):
        pass


def main_scenario(x11):
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-")
    binary, status_file = launcher(tmp)
    port = free_port()
    env = dict(os.environ, VANTOREL_AUTOMATION="1")
    driver_log = open(os.path.join(ARTIFACTS, "e2e-webdriver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                              stderr=subprocess.STDOUT)
    web = WebDriver(port)
    probe = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Probe)
    threading.Thread(target=probe.serve_forever, daemon=True).start()
    try:
        if not wait_for(lambda: port_open(port), 10):
            check("WebKitWebDriver démarre", False)
            return
        try:
            web.start(binary)
        except Exception as error:  # noqa: BLE001
            check("session WebDriver sur le programme", False, str(error))
            return
        check("session WebDriver sur le programme", True)

        window = wait_for(lambda: x11.find(TITLE), 20)
        check("la fenêtre « Vantorel Drive » apparaît", window and wait_for(lambda: x11.viewable(window), 10))
        if window:
            attrs = x11.attributes(window)
            check("fenêtre de 1180 × 760", attrs and (attrs.width, attrs.height) == (1180, 760),
                  f"{attrs.width}x{attrs.height}" if attrs else "")
        check("titre de la page", web.get("title") == TITLE, web.get("title"))
        url = web.get("url")
        check("page servie par le schéma du programme", url.startswith("vantorel://app/"), url)

        session = web.run(INVOKE, "get_session", {})
        check("get_session répond par le pont",
              isinstance(session, dict) and isinstance(session.get("ok"), dict)
              and session["ok"].get("connected") is False, json.dumps(session))
        version = web.run(INVOKE, "app.version", {})
        check("app.version vaut 0.2.0", version == {"ok": "0.2.0"}, json.dumps(version))
        refused = web.run(INVOKE, "dialog.save", {})
        check("opération hors table refusée",
              refused == {"err": "opération non autorisée : dialog.save"}, json.dumps(refused))
        unknown = web.run(INVOKE, "no_such_command", {})
        check("commande inconnue refusée en texte",
              isinstance(unknown, dict) and isinstance(unknown.get("err"), str)
              and "no_such_command" in unknown["err"], json.dumps(unknown))
        out_of_scope = web.run(INVOKE, "opener.open_url", {"url": "file:///etc/passwd"})
        check("URL hors du champ de l'ouvreur refusée",
              isinstance(out_of_scope, dict) and "err" in out_of_scope, json.dumps(out_of_scope))

        events = web.run(EVENTS)
        check("les événements n'arrivent qu'aux pages abonnées, jusqu'au désabonnement",
              isinstance(events, dict) and events.get("first") == [["e2e:ping", {"n": 1, "text": 'é"\''}]]
              and events.get("after") == 1, json.dumps(events, ensure_ascii=False))

        rendered = wait_for(lambda: web.run(
            "arguments[0](document.body.innerText.includes('Bon retour') || "
            "!!(document.getElementById('root') && document.getElementById('root').dataset.session))"), 15)
        check("la page embarquée affiche la session lue par le pont", rendered)

        fetched = web.run(FETCH, f"http://127.0.0.1:{probe.server_address[1]}/probe")
        check("fetch vers http bloqué par la politique",
              str(fetched).startswith("blocked") and Probe.hits == 0, f"{fetched}, {Probe.hits} requête(s)")
        inline = web.run(INLINE_SCRIPT)
        check("script en ligne refusé par la politique", inline is False, str(inline))

        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, "e2e-window.png")
        try:
            web.screenshot(shot)
            check("capture de la fenêtre", os.path.getsize(shot) > 1000)
        except Exception as error:  # noqa: BLE001
            check("capture de la fenêtre", False, str(error))

        if window:
            x11.request_close(window)
            hidden = wait_for(lambda: not x11.viewable(window), 10)
            check("fermer la fenêtre la cache", hidden)
            time.sleep(0.5)
            check("le programme continue après la fermeture", read_status(status_file) is None)

        tray = wait_for(program_tray, 10)
        if not check("icône de la zone de notification enregistrée", tray):
            return
        service, menu_path = tray
        items = menu_items(service, menu_path)
        labels = [label for (_, label, kind) in items if kind != "separator"]
        check("menu : ouvrir, dossier local, quitter",
              labels[-3:] == ["Ouvrir Vantorel Drive", "Ouvrir le dossier local", "Quitter"],
              str(items))
        ids = {label: item_id for (item_id, label, _) in items}
        if "Ouvrir Vantorel Drive" in ids and window:
            click(service, menu_path, ids["Ouvrir Vantorel Drive"])
            check("le premier élément du menu montre la fenêtre",
                  wait_for(lambda: x11.viewable(window), 10))
        if "Quitter" in ids:
            try:
                click(service, menu_path, ids["Quitter"])
            except RuntimeError as error:
                # The program may end before the menu's reply leaves it.
                if "NoReply" not in str(error):
                    raise
            status = wait_for(lambda: read_status(status_file) is not None and read_status(status_file) + 1, 15)
            check("« Quitter » termine le programme avec le statut 0",
                  status and read_status(status_file) == 0, str(read_status(status_file)))
    finally:
        web.stop()
        probe.shutdown()
        stop(driver)
        driver_log.close()
        keep_log(tmp, "e2e-program.log")
        shutil.rmtree(tmp, ignore_errors=True)


def inspector_scenario(x11):
    """Without the automation switch, an inspector variable must open no socket."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-inspector-")
    port = free_port()
    env = isolated_env(tmp)
    env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{port}"
    env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
    # Core X input, so that the toolkit takes the synthetic key events of this test.
    env["GDK_CORE_DEVICE_EVENTS"] = "1"
    program = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        shown = wait_for(lambda: program.poll() is None and x11.find(TITLE)
                         and x11.viewable(x11.find(TITLE)), 20)
        check("démarrage ordinaire : la fenêtre apparaît", shown)
        time.sleep(1.0)
        check("sans demande d'automatisation, aucun inspecteur distant n'écoute", not port_open(port))
        window = x11.find(TITLE)
        if window:
            x11.press_ctrl(window, "q")
            try:
                code = program.wait(15)
            except subprocess.TimeoutExpired:
                code = None
            check("Ctrl+Q dans la fenêtre termine le programme avec le statut 0", code == 0, str(code))
    finally:
        stop(program)
        shutil.rmtree(tmp, ignore_errors=True)


def second_launch_scenario(x11):
    """A second launch hands over to the running copy and ends with status 0,
    touching nothing of its own: no engine, no tray icons, no state.db."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-second-")
    env = isolated_env(tmp)
    first = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        # The toolkit may map a first window of that title before the real one.
        window = wait_for(lambda: first.poll() is None and (lambda w: w if w and x11.viewable(w) else None)(
            x11.find(TITLE, first.pid)), 30)
        if not check("premier lancement : la fenêtre apparaît", window):
            return
        pair = wait_for(lambda: len(tray_items_of(first.pid)) == 2 and tray_items_of(first.pid), 15)
        check("premier lancement : une paire d'icônes", pair, str(tray_items()))
        all_items = sorted(tray_items())
        x11.request_close(window)
        check("premier lancement : la fenêtre fermée est cachée", wait_for(lambda: not x11.viewable(window), 10))

        for case, extra in (("second lancement", {}),
                            ("second lancement sans bus de session",
                             {"DBUS_SESSION_BUS_ADDRESS": f"unix:path={tmp}/pas-de-bus"})):
            trace = os.path.join(tmp, "trace")
            started = time.monotonic()
            # The arguments a launcher adds are accepted.
            second = traced_run([PROGRAM, "--e2e-ignored-arg"], dict(env, **extra), trace)
            if not check(f"{case} : statut 0", second is not None and second.returncode == 0,
                         "ne s'arrête pas" if second is None else
                         f"statut {second.returncode} après {time.monotonic() - started:.1f} s : {second.stderr}"):
                continue
            touched = [path for path in opened_files(trace)
                       if "com.vantorel.drive" in path and not path.endswith("vantorel-drive.lock")]
            check(f"{case} : ni state.db, ni réglages, ni journal ouverts", touched == [], str(touched))
            check(f"{case} : le premier continue", first.poll() is None)
            if not extra:
                check(f"{case} : la fenêtre du premier est montrée", wait_for(lambda: x11.viewable(window), 10))
                x11.request_close(window)
                wait_for(lambda: not x11.viewable(window), 10)
            else:
                check(f"{case} : il dit qu'un exemplaire tourne déjà", "déjà lancé" in second.stderr, second.stderr)
        time.sleep(1.0)
        check("toujours une seule paire d'icônes", sorted(tray_items()) == all_items,
              f"{tray_items()} au lieu de {all_items}")
    finally:
        stop(first)
        shutil.rmtree(tmp, ignore_errors=True)
