"""The screens of the real program against a real server: pictographs drawn, no label
cut, at the window's default and minimum sizes."""

import json
import os
import shutil
import subprocess
import tempfile
import time

from lib.checks import check, wait_for
from lib.paths import ARTIFACTS, E2E, WEBDAV_SERVER
from lib.program import end_programs_of, isolated_env, keep_log, launcher, stop
from lib.servers import free_port, port_open
from lib.webdriver import INVOKE, WebDriver


SOURCES = os.path.join(E2E, "..", "..", "web", "src")


def interface_characters():
    """Every character of the web interface's sources beyond the Latin blocks
    (which the embedded font draws): the signs and emoji the system's fonts draw."""
    found = set()
    for folder, _, names in os.walk(SOURCES):
        for name in names:
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                found.update(ch for ch in source.read() if ord(ch) > 0x24F)
    return sorted(found)


CUT_TEXTS = """
const done = arguments[arguments.length - 1];
done([...document.querySelectorAll(arguments[0])]
  .filter((el) => el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight)
  .map((el) => el.textContent + " (" + el.scrollWidth + "x" + el.scrollHeight + " dans "
       + el.clientWidth + "x" + el.clientHeight + ")"));
"""

# A character no installed font has is drawn as the same missing-glyph shape as a
# code point of a private-use plane; one that a font has is drawn differently.
MISSING_GLYPHS = """
const done = arguments[arguments.length - 1];
document.fonts.ready.then(() => {
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 40;
  const ctx = canvas.getContext("2d", {willReadFrequently: true});
  ctx.font = "28px " + getComputedStyle(document.body).fontFamily;
  const draw = (text) => {
    ctx.clearRect(0, 0, 40, 40);
    ctx.fillStyle = "#000";
    ctx.textBaseline = "middle";
    ctx.fillText(text, 4, 20);
    return Array.from(ctx.getImageData(0, 0, 40, 40).data).join(",");
  };
  const none = draw("\\u{F0000}");
  const sane = draw("\\u{F0001}") === none && draw("A") !== none;
  done({sane, missing: arguments[0].filter((ch) => draw(ch) === none)});
});
"""

CLICK = """
const done = arguments[arguments.length - 1];
const el = [...document.querySelectorAll(arguments[0])].find((e) => e.textContent.includes(arguments[1]));
if (el) el.click();
done(!!el);
"""

SIGN_IN = """
const done = arguments[arguments.length - 1];
const fill = (el, value) => {
  el.value = value;
  el.dispatchEvent(new Event("input", {bubbles: true}));
};
fill(document.querySelector('input[type="email"]'), arguments[0]);
fill(document.getElementById("login-token"), arguments[1]);
setTimeout(() => { document.querySelector('.login-form button[type="submit"]').click(); done(true); }, 100);
"""

# Sidebar items that the window does not show whole without scrolling: outside the
# window or their scrolling box, or covered at their centre by something else.
SIDEBAR_HIDDEN = """
const done = arguments[arguments.length - 1];
done([...document.querySelectorAll('.sidebar .nav-item, .sidebar .sign-out')].filter((el) => {
  const r = el.getBoundingClientRect();
  const box = el.closest('nav') ? el.closest('nav').getBoundingClientRect() : {top: 0, bottom: innerHeight};
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return !(r.top >= Math.max(0, box.top) - 0.5 && r.bottom <= Math.min(innerHeight, box.bottom) + 0.5
           && hit && el.contains(hit));
}).map((el) => el.textContent + " (" + Math.round(el.getBoundingClientRect().top) + "–"
       + Math.round(el.getBoundingClientRect().bottom) + " px)"));
"""

# Where the lines of each text among `selector` begin, read from the drawn glyphs: the
# whole text and, for each line after the first, the text before and after the break.
LINE_BREAKS = """
const done = arguments[arguments.length - 1];
done([...document.querySelectorAll(arguments[0])].map((el) => {
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  let text = "";
  let lineTop = null;
  const breaks = [];
  const tops = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = [...range.getClientRects()].find((r) => r.width > 0 && r.height > 0);
      if (rect) {
        if (lineTop === null) {
          lineTop = rect.top;
        } else if (rect.top > lineTop + rect.height / 2) {
          breaks.push(text.length);
          lineTop = rect.top;
        }
        tops.push(Math.round(rect.top));
      }
      text += node.data[i];
    }
  }
  return {text, tops: [...new Set(tops)],
          lines: breaks.map((at) => [text.slice(Math.max(0, at - 12), at), text.slice(at, at + 12)])};
}));
"""


def breaks_inside_words(measured):
    """The line breaks that fall between two characters of one word: not after a "/"
    and not at a space."""
    return [m["text"] + " : «" + before + "|" + after + "»" for m in measured
            for before, after in m["lines"]
            if not (before.endswith("/") or before[-1:].isspace() or after[:1].isspace())]


def breaks_not_after_slash(measured):
    return [m["text"] + " : «" + before + "|" + after + "»" for m in measured
            for before, after in m["lines"] if not before.endswith("/")]


SCREENS_USER = "jean.dupont@atelier-nord.fr"
SCREENS_TOKEN = "jeton-e2e-écrans"


def seed_drive(root):
    files = {
        "Mon Drive/Notes de réunion.md": b"# Notes\n",
        "Equipe/Projets/Plan.pdf": b"%PDF-1.4\n",
        "Equipe/Rapports annuels 2026/Synthèse.docx": b"docx",
        "Equipe/Budget prévisionnel 2026.xlsx": b"x" * 48213,
        "Equipe/Compte rendu du comité de direction du 12 mars, version relue et validée.pdf": b"p" * 250000,
        "Equipe/Présentation équipe.pptx": b"p" * 1280000,
        "Equipe/Données clients.csv": b"a;b\n",
        "Equipe/LISEZMOI": b"lisez-moi\n",
        "Direction/Statuts.pdf": b"%PDF-1.4\n",
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def set_window_size(web, width, height):
    """Sizes the window so that the page's viewport is width × height."""
    web._call("POST", f"/session/{web.session}/window/rect", {"width": width, "height": height})
    inner = web.run("arguments[0]([window.innerWidth, window.innerHeight])")
    if inner != [width, height]:
        web._call("POST", f"/session/{web.session}/window/rect",
                  {"width": 2 * width - inner[0], "height": 2 * height - inner[1]})
    return wait_for(lambda: web.run("arguments[0]([window.innerWidth, window.innerHeight])")
                    == [width, height], 5)


def small_window_scenario(web, tmp, page_has):
    """At the window's minimum size: every sidebar item shown whole, paths in the
    drawer and the toasts broken at their "/" rather than inside a word, and a long
    sync failure readable whole."""
    check("fenêtre ramenée à 940 × 600 (barre latérale)", set_window_size(web, 940, 600))
    web.run(CLICK, ".nav-item", "Accueil")
    page_has("document.querySelector('.zone-card')")
    time.sleep(0.5)  # the content area fades in
    hidden = web.run(SIDEBAR_HIDDEN)
    check("940x600 : chaque élément de la barre latérale se voit en entier", hidden == [],
          json.dumps(hidden, ensure_ascii=False))
    web.screenshot(os.path.join(ARTIFACTS, "e2e-sidebar-940x600.png"))

    web.run(CLICK, ".zone-card", "Equipe")
    page_has("document.querySelectorAll('.table-row').length === 7")
    for name, only_at_slash in (("Budget prévisionnel 2026.xlsx", True),
                                ("Compte rendu du comité de direction", False)):
        web.run("""const done = arguments[arguments.length - 1];
            const row = [...document.querySelectorAll('.table-row')].find((r) => r.textContent.includes(arguments[0]));
            row.querySelector('.icon-btn[title="Détails"]').click();
            done(true);""", name)
        page_has("document.querySelector('.drawer .meta-row')")
        time.sleep(0.3)  # the drawer slides in
        measured = web.run(LINE_BREAKS, ".drawer .meta-row:last-child > :last-child")
        wrong = breaks_not_after_slash(measured) if only_at_slash else breaks_inside_words(measured)
        check(f"tiroir : l'emplacement de « {name} » passe à la ligne "
              + ("après un « / »" if only_at_slash else "sans couper de mot"),
              measured and measured[0]["lines"] and wrong == [], json.dumps(measured, ensure_ascii=False))
        if only_at_slash:
            web.screenshot(os.path.join(ARTIFACTS, "e2e-drawer-940x600.png"))
        else:
            web.run(CLICK, ".drawer-actions .btn", "Télécharger")
            page_has("[...document.querySelectorAll('.toast .body')].some((t) => t.textContent.includes('téléchargé'))")
            measured = web.run(LINE_BREAKS, ".toast .body")
            check("notification : le chemin du fichier téléchargé passe à la ligne sans couper de mot",
                  measured and measured[-1]["lines"] and breaks_inside_words(measured[-1:]) == [],
                  json.dumps(measured, ensure_ascii=False))
            web.screenshot(os.path.join(ARTIFACTS, "e2e-toast-940x600.png"))
        web.run(CLICK, ".drawer-head .icon-btn", "✕")
        page_has("!document.querySelector('.drawer')")

    # A sync root that goes away: the failure names it, and it is longer than the foot.
    root = os.path.join(tmp, "Dossier local de l'équipe", "Synchronisation du drive")
    os.makedirs(root)
    chosen = web.run(INVOKE, "set_sync_root", {"path": root})
    check("dossier local choisi", "ok" in chosen, json.dumps(chosen, ensure_ascii=False))
    status = lambda: web.run(INVOKE, "get_sync_status", {}).get("ok", {})  # noqa: E731
    check("dossier local choisi : une passe se termine", wait_for(lambda: status().get("phase") == "idle", 60, 0.5))
    shutil.rmtree(os.path.dirname(root))
    failed = wait_for(lambda: (lambda now: now if now.get("phase") == "error"
                               and (now.get("message") or "").startswith("Dossier local introuvable")
                               else web.run(INVOKE, "sync_now", {}) and None)(status()), 60, 1)
    message = (failed or {}).get("message") or ""
    check("dossier local disparu : la synchronisation échoue en le nommant", root in message, json.dumps(failed))
    read_foot = """const done = arguments[arguments.length - 1];
           const line = document.querySelector('.sidebar-foot .sync-state');
           const r = line.getBoundingClientRect();
           const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
           const titled = hit && hit.closest('[title]');
           done({text: line.textContent, shown: line.lastElementChild.scrollWidth <= line.lastElementChild.clientWidth,
                 hover: titled ? titled.title : null});"""
    wait_for(lambda: web.run(read_foot)["text"] == message, 20)
    foot = web.run(read_foot)
    check("pied de la barre latérale : l'échec se lit en entier (ou au survol)",
          foot["text"] == message and (foot["shown"] or foot["hover"] == message),
          json.dumps([foot, message], ensure_ascii=False))
    web.run(CLICK, ".nav-item", "Activité")
    page_has("document.querySelector('.page-head h1') && document.querySelector('.page-head h1').textContent === 'Activité'")
    time.sleep(0.5)
    whole = web.run("""const done = arguments[arguments.length - 1];
        done([...document.querySelectorAll('.content *')]
          .filter((el) => el.textContent === arguments[0] && el.scrollWidth <= el.clientWidth
                  && el.scrollHeight <= el.clientHeight && el.getBoundingClientRect().right <= innerWidth)
          .map((el) => el.className));""", message)
    check("page Activité : l'échec de la synchronisation se lit en entier", whole,
          json.dumps([whole, message, web.run("arguments[0](document.querySelector('.content').innerText)")],
                     ensure_ascii=False))
    web.screenshot(os.path.join(ARTIFACTS, "e2e-activity-error-940x600.png"))


def screens_scenario():
    """The home page and the folder browser of the real program against a real
    server, at the window's default and minimum sizes: every pictograph drawn,
    no label cut, and a screenshot of each into the artifacts."""
    tmp = tempfile.mkdtemp(prefix="vantorel-e2e-screens-")
    env = isolated_env(tmp)
    env["VANTOREL_AUTOMATION"] = "1"
    drive = os.path.join(tmp, "drive")
    seed_drive(drive)
    started = subprocess.run([WEBDAV_SERVER, "start", "lighttpd", drive, SCREENS_USER, SCREENS_TOKEN],
                             capture_output=True, text=True, timeout=60,
                             env=dict(os.environ, WEBDAV_SERVER_OWNER=str(os.getpid())))
    if not check("serveur WebDAV des écrans démarré", started.returncode == 0, started.stderr):
        shutil.rmtree(tmp, ignore_errors=True)
        return
    url, pidfile = started.stdout.split()
    config = os.path.join(env["XDG_CONFIG_HOME"], "com.vantorel.drive")
    os.makedirs(config, exist_ok=True)
    with open(os.path.join(config, "settings.json"), "w") as out:
        json.dump({"webdavUrl": url, "appUrl": "https://app.example.test",
                   "forcedWritable": ["/Mon Drive", "/Equipe"], "forcedReadonly": ["/Direction"],
                   "deviceName": "Poste de test"}, out)
    binary, _ = launcher(tmp)
    port = free_port()
    driver_log = open(os.path.join(ARTIFACTS, "e2e-screens-webdriver.log"), "w")
    driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=driver_log,
                              stderr=subprocess.STDOUT)
    web = WebDriver(port)
    characters = interface_characters()
    page_has = lambda script: wait_for(lambda: web.run("arguments[0](!!(" + script + "))"), 20)  # noqa: E731
    try:
        if not wait_for(lambda: port_open(port), 10):
            check("WebKitWebDriver démarre (écrans)", False)
            return
        web.start(binary)
        page_has("document.querySelector('#login-token')")
        # A refused token: the login screen with its error fits the window, no scrolling.
        web.run(SIGN_IN, SCREENS_USER, "jeton-révoqué")
        page_has("document.querySelector('.login .alert-error')")
        for width, height in ((1180, 760), (940, 600)):
            size = f"{width}x{height}"
            set_window_size(web, width, height)
            time.sleep(0.3)
            fit = web.run("""const done = arguments[arguments.length - 1];
                const left = document.querySelector('.login-left');
                done([left.scrollHeight, left.clientHeight,
                      document.querySelector('.login .alert-error').textContent]);""")
            check(f"connexion {size} : le message d'erreur tient sans défilement",
                  fit[0] <= fit[1] and fit[2].startswith("E-mail ou jeton refusé"), json.dumps(fit, ensure_ascii=False))
            web.screenshot(os.path.join(ARTIFACTS, f"e2e-login-error-{size}.png"))
        set_window_size(web, 1180, 760)
        web.run(SIGN_IN, SCREENS_USER, SCREENS_TOKEN)
        check("connexion par jeton au serveur réel",
              page_has("document.querySelectorAll('.zone-card').length === 3"
                       " && document.body.innerText.includes('· synchronisé')"),
              web.run("arguments[0](document.body.innerText.slice(0, 300))"))
        glyphs = web.run(MISSING_GLYPHS, characters)
        check("chaque pictogramme de l'interface a une police qui le dessine",
              glyphs == {"sane": True, "missing": []}, json.dumps(glyphs, ensure_ascii=False))
        for width, height in ((1180, 760), (940, 600)):
            size = f"{width}x{height}"
            if not check(f"fenêtre ramenée à {width} × {height}", set_window_size(web, width, height)):
                continue
            web.run(CLICK, ".nav-item", "Accueil")
            page_has("document.querySelector('.zone-card')")
            time.sleep(0.5)  # the content area fades in
            cut = web.run(CUT_TEXTS, ".nav-label, .zone-card .card-name, .zone-card .card-meta, .page-head h1")
            check(f"accueil {size} : aucun libellé coupé", cut == [], json.dumps(cut, ensure_ascii=False))
            web.screenshot(os.path.join(ARTIFACTS, f"e2e-home-{size}.png"))
            web.run(CLICK, ".zone-card", "Equipe")
            check(f"dossier {size} : les lignes du dossier s'affichent",
                  page_has("document.querySelectorAll('.table-row').length === 7"))
            time.sleep(0.5)
            cut = web.run(CUT_TEXTS, ".nav-label, .page-head h1, .toolbar .btn, .toolbar .chip, "
                                     ".toolbar-count, .table-head > *, .cell-meta, .cell-size")
            check(f"dossier {size} : aucun libellé coupé", cut == [], json.dumps(cut, ensure_ascii=False))
            web.screenshot(os.path.join(ARTIFACTS, f"e2e-folder-{size}.png"))
        # The zone select is drawn as a text field, not as the toolkit's grey button.
        set_window_size(web, 1180, 760)
        web.run(CLICK, ".nav-item", "Réglages")
        page_has("document.querySelector('.zone-select')")
        look = web.run("""const done = arguments[arguments.length - 1];
            const look = (el) => { const s = getComputedStyle(el);
              return [s.backgroundColor, s.borderTopColor, s.borderTopLeftRadius, s.color]; };
            done({appearance: getComputedStyle(document.querySelector('.zone-select')).appearance,
                  select: look(document.querySelector('.zone-select')),
                  field: look(document.querySelector('.settings input.input'))});""")
        check("réglages : la liste des espaces a l'allure d'un champ",
              look["appearance"] == "none" and look["select"] == look["field"], json.dumps(look))
        web.screenshot(os.path.join(ARTIFACTS, "e2e-settings-1180x760.png"))
        small_window_scenario(web, tmp, page_has)
    except Exception as error:  # noqa: BLE001
        check("scénario des écrans", False, str(error))
    finally:
        web.stop()
        stop(driver)
        driver_log.close()
        end_programs_of(tmp)
        subprocess.run([WEBDAV_SERVER, "stop", pidfile], capture_output=True, timeout=30)
        keep_log(tmp, "e2e-screens-program.log")
        shutil.rmtree(tmp, ignore_errors=True)
