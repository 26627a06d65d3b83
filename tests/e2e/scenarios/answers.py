"""Answers as the page sees them, and the opener: what it opens and what it refuses."""

import json
import os
import shutil
import tempfile

from lib.checks import check, wait_for
from lib.desktop import fake_desktop
from lib.paths import PROGRAM
from lib.program import DrivenProgram, isolated_env, write_settings
from lib.tray import click, menu_items, program_tray
from lib.webdriver import INVOKE


# What the page sees of an answer: the bridge parses the reply's text.
PAGE_VIEW = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.vantorel.postMessage({cmd: arguments[0], args: arguments[1]})
  .then((reply) => {
    const value = typeof reply === "string" ? JSON.parse(reply) : reply;
    const side = "ok" in value ? "ok" : "err";
    done({text: typeof reply === "string", side, keys: Object.keys(value[side] || {})});
  }, (error) => done({rejected: String(error && error.message || error)}));
"""


SESSION_KEYS = ["connected", "username", "org", "webdavUrl", "appUrl", "deviceName", "syncRoot",
                "syncZone", "notifications"]


def answers_and_opener_scenario():
    """Answers keep their key order in the page; the folder item and
    reveal_sync_root open a sync root that is gone; the page's path operations
    stay inside the program's folders."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-answers-")
    try:
        env = isolated_env(tmp)
        opened = fake_desktop(env, tmp)
        gone = os.path.join(tmp, "Dossier disparu")
        write_settings(env, {"syncRoot": gone})
        preview = os.path.join(env["XDG_CACHE_HOME"], "com.vantorel.drive", "apercu")
        os.makedirs(preview)
        note = os.path.join(preview, "note.txt")
        with open(note, "w") as out:
            out.write("aperçu\n")
        with DrivenProgram(PROGRAM, env, tmp, "answers") as program:
            web = program.web
            views = [web.run(PAGE_VIEW, "get_session", {}) for _ in range(5)]
            check("get_session arrive en texte JSON, clés dans l'ordre de Session",
                  all(v.get("text") and v.get("keys") == SESSION_KEYS for v in views),
                  json.dumps(views))
            errors = [web.run(PAGE_VIEW, "list_dir", {"path": "/Mon Drive"}) for _ in range(3)]
            check("une erreur arrive en texte JSON, clés « code » puis « message »",
                  all(e.get("text") and e.get("side") == "err" and e.get("keys") == ["code", "message"]
                      for e in errors), json.dumps(errors))

            revealed = web.run(INVOKE, "reveal_sync_root", {})
            check("reveal_sync_root sur un dossier disparu répond null", revealed == {"ok": None},
                  json.dumps(revealed, ensure_ascii=False))
            check("le gestionnaire de fichiers reçoit le dossier disparu",
                  wait_for(lambda: opened() == [f"files {gone}"], 10), str(opened()))

            tray = wait_for(program_tray, 10)
            if check("icône du programme enregistrée", tray):
                service, menu_path = tray
                ids = {label: item_id for (item_id, label, _) in menu_items(service, menu_path)}
                click(service, menu_path, ids["Ouvrir le dossier local"])
                check("« Ouvrir le dossier local » ouvre le dossier disparu",
                      wait_for(lambda: opened()[1:] == [f"files {gone}"], 10), str(opened()))

            outside = ["/etc/passwd", os.path.join(gone, "..", "..", "..", "etc", "passwd"),
                       "etc/passwd"]
            for operation in ("opener.open_path", "opener.reveal_item_in_dir"):
                for path in outside:
                    refused = web.run(INVOKE, operation, {"path": path})
                    check(f"{operation} refuse {path}",
                          refused == {"err": f"chemin hors du champ autorisé : {path}"},
                          json.dumps(refused, ensure_ascii=False))
            allowed = web.run(INVOKE, "opener.open_path", {"path": note})
            check("opener.open_path ouvre une copie d'aperçu", allowed == {"ok": None},
                  json.dumps(allowed, ensure_ascii=False))
            check("la visionneuse reçoit la copie d'aperçu",
                  wait_for(lambda: f"viewer {note}" in opened(), 10),
                  str(opened()))
            check("aucun chemin refusé n'a été ouvert", len(opened()) == 3, str(opened()))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
