import { describe, expect, it } from "vitest";
import { RESULTS, type AppPage } from "./harness";
import { openEquipe, row, useApp } from "./app";
import { EQUIPE, PROJETS, connectedReplies, session, zone } from "./fixtures";
import { interfaceCharacters } from "../support/glyphs";

const { open, signedIn } = useApp();

/** The window's default size and its minimum. */
const SIZES = [
  [1180, 760],
  [940, 600],
] as const;

// The longest failure a connect shows: a network error quotes the URL it could not reach.
const LONGEST_ERROR =
  "Réseau indisponible : error sending request for url (https://dav.atelier-nord.vantorel.example/remote.php/dav/files/jean.dupont@atelier-nord.fr/)";

/** Texts among `selector` that their box cuts, in either direction. */
function cutTexts(app: AppPage, selector: string) {
  return app.page
    .locator(selector)
    .evaluateAll((els) =>
      els
        .filter((el) => el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight)
        .map((el) => `${el.textContent} (${el.scrollWidth}×${el.scrollHeight} dans ${el.clientWidth}×${el.clientHeight})`),
    );
}

const box = async (app: AppPage, selector: string) => (await app.page.locator(selector).first().boundingBox())!;

describe("login screen", () => {
  it.each(SIZES.flatMap(([w, h]) => (["token", "browser"] as const).map((mode) => [mode, w, h] as const)))(
    "fits a %s-mode error at %i×%i without scrolling",
    async (mode, width, height) => {
      const failure = { err: { code: "network", message: LONGEST_ERROR } };
      const app = await open(
        connectedReplies({
          get_session: { ok: session({ connected: false, username: "jean.dupont@atelier-nord.fr" }) },
          connect_with_token: failure,
          connect_with_browser: failure,
        }),
      );
      const { page } = app;
      await page.setViewportSize({ width, height });
      if (mode === "token") {
        await page.locator("#login-token").fill("tok");
        await page.getByRole("button", { name: "Connecter mon drive" }).click();
      } else {
        await page.getByRole("button", { name: "Se connecter avec mon compte Vantorel" }).click();
        await page.getByRole("button", { name: "Se connecter avec Vantorel" }).click();
      }
      await expect.poll(() => page.locator(".alert-error").textContent()).toBe(LONGEST_ERROR);
      await page.evaluate(() => document.fonts.ready);
      const overflow = (sel: string) =>
        page.locator(sel).evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
      const left = await overflow(".login-left");
      expect(left.scroll, "la colonne de gauche défile").toBeLessThanOrEqual(left.client);
      const right = await overflow(".login-right");
      expect(right.scroll, "le panneau de droite est coupé").toBeLessThanOrEqual(right.client);
      // Brand, body and foot stand one above the other inside the window.
      const [brand, body, foot] = [await box(app, ".login-brand"), await box(app, ".login-body"), await box(app, ".login-foot")];
      expect(brand.y).toBeGreaterThanOrEqual(0);
      expect(brand.y + brand.height).toBeLessThanOrEqual(body.y + 1);
      expect(body.y + body.height).toBeLessThanOrEqual(foot.y + 1);
      expect(foot.y + foot.height).toBeLessThanOrEqual(height);
      // The error wraps inside the form's width, URL included.
      const alert = await box(app, ".alert-error");
      expect(alert.x + alert.width).toBeLessThanOrEqual(body.x + body.width + 0.5);
      expect(await cutTexts(app, ".alert-error")).toEqual([]);
      await app.screenshot(`screens-login-${mode}-${width}x${height}`);
      expect(app.problems).toEqual([]);
      await page.close();
    },
  );
});

describe("home", () => {
  const TWO = [zone("/Mon Drive", true), zone("/Direction", false)];
  const THREE = [zone("/Mon Drive", true), zone("/Equipe", true), zone("/Direction", false)];

  it.each(SIZES.flatMap(([w, h]) => [[2, w, h, TWO] as const, [3, w, h, THREE] as const]))(
    "shows %i zone cards whole at %i×%i, filling the row",
    async (_count, width, height, zones) => {
      // The read-only zone has the longest access line, made longer by "· synchronisé".
      const app = await open(
        connectedReplies({ get_session: { ok: session({ syncZone: "/Direction" }) }, list_zones: { ok: zones } }),
      );
      const { page } = app;
      await page.setViewportSize({ width, height });
      await page.locator(".zone-card").first().waitFor();
      await page.evaluate(() => document.fonts.ready);
      expect(await page.locator(".zone-card .card-meta").allTextContents()).toContain(
        "Lecture seule · dépôt sur demande · synchronisé",
      );
      expect(await cutTexts(app, ".zone-card .card-name, .zone-card .card-meta")).toEqual([]);
      // "· synchronisé" is never split over two lines.
      expect(await page.locator(".zone-synced").evaluate((el) => el.getClientRects().length)).toBe(1);
      // The cards of the first row reach the grid's right edge: no empty column.
      const grid = await box(app, ".zone-grid");
      const cards = await page.locator(".zone-card").evaluateAll((els) => els.map((el) => el.getBoundingClientRect().right));
      expect(Math.max(...cards)).toBeCloseTo(grid.x + grid.width, 0);
      await app.screenshot(`screens-home-${zones.length}-zones-${width}x${height}`);
      await page.close();
    },
  );
});

describe("sidebar", () => {
  it.each(SIZES.flatMap(([w, h]) => [[true, w, h] as const, [false, w, h] as const]))(
    "shows every label whole beside the badge (connectors page shown: %s) at %i×%i",
    async (onConnectors, width, height) => {
      const app = await open(connectedReplies());
      const { page } = app;
      await page.setViewportSize({ width, height });
      await page.locator(".nav-item", { hasText: "Connecter vos comptes" }).click();
      const card = page.locator('.connector[data-id="gmail"]');
      await card.getByRole("button", { name: "Connecter" }).click();
      await card.getByText("Connecté", { exact: true }).waitFor();
      if (!onConnectors) await page.locator(".nav-item", { hasText: "Accueil" }).click();
      await page.locator(".nav-badge").waitFor();
      await page.evaluate(() => document.fonts.ready);
      expect(await page.locator(".sidebar").evaluate((el) => el.getBoundingClientRect().width)).toBe(244);
      expect(await cutTexts(app, ".sidebar .nav-label")).toEqual([]);
      // The badge stays inside its row, and every row keeps at least its height (tighter
      // in a short window, where the whole navigation must stay in view).
      const rows = await page.locator(".nav-item").evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          const badge = el.querySelector(".nav-badge")?.getBoundingClientRect();
          return { height: r.height, inside: !badge || badge.right <= r.right };
        }),
      );
      const least = height > 720 ? 36 : 30;
      expect(rows.every((r) => r.height >= least && r.inside)).toBe(true);
      await app.screenshot(`screens-sidebar-${onConnectors ? "connectors" : "home"}-${width}x${height}`);
      await page.close();
    },
  );
});

/** Sidebar items that the window does not show whole: outside it or their scrolling box, or covered at their centre. */
function hiddenSidebarItems(app: AppPage) {
  return app.page.evaluate(() =>
    [...document.querySelectorAll(".sidebar .nav-item, .sidebar .sign-out")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        const nav = el.closest("nav")?.getBoundingClientRect();
        const top = Math.max(0, nav?.top ?? 0);
        const bottom = Math.min(innerHeight, nav?.bottom ?? innerHeight);
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return !(r.top >= top - 0.5 && r.bottom <= bottom + 0.5 && hit && el.contains(hit));
      })
      .map((el) => el.textContent),
  );
}

const LONG_FAILURE =
  "Dossier local introuvable : /home/jean.dupont/Documents de l'équipe/Vantorel Drive synchronisé. La synchronisation est en pause tant qu'il n'est pas de retour.";

describe("sidebar in the smallest window", () => {
  const MANY = ["Mon Drive", "Equipe", "Direction", "Archives", "Comptabilité", "Juridique", "Ressources humaines", "Achats"];
  it.each([
    ["three zones, at rest", 3, false],
    ["three zones, during a transfer", 3, true],
    ["eight zones, the navigation scrolls", 8, false],
  ] as const)("shows every item whole: %s", async (_, count, transfer) => {
    const zones = MANY.slice(0, count).map((name, i) => zone(`/${name}`, i !== 2));
    const app = await signedIn({ list_zones: { ok: zones } });
    const { page } = app;
    await page.setViewportSize({ width: 940, height: 600 });
    await expect.poll(() => page.locator(".nav-item").count()).toBe(count + 7);
    if (transfer) {
      await app.event("sync:status", { phase: "syncing", message: null, lastSync: null });
      await app.event("sync:progress", { name: "Présentation équipe.pptx", direction: "down", done: 5, total: 10 });
      await page.locator(".meter").waitFor();
    }
    await page.evaluate(() => document.fonts.ready);
    if (count <= 3) {
      expect(await hiddenSidebarItems(app)).toEqual([]);
    } else {
      // More than the window holds: each item comes into view by scrolling the navigation alone.
      const nav = page.locator(".sidebar nav");
      for (const name of ["Accueil", ...MANY, "Activité", "Réglages"]) {
        await nav.evaluate((el, label) => {
          const item = [...el.querySelectorAll(".nav-item")].find((i) => i.textContent?.includes(label))!;
          const [box, r] = [el.getBoundingClientRect(), item.getBoundingClientRect()];
          if (r.bottom > box.bottom) el.scrollTop += r.bottom - box.bottom;
          if (r.top < box.top) el.scrollTop -= box.top - r.top;
        }, name);
        expect((await hiddenSidebarItems(app)).filter((t) => t?.includes(name))).toEqual([]);
      }
      expect(await page.locator(".sidebar .sign-out").isVisible()).toBe(true);
    }
    await app.screenshot(`screens-sidebar-940x600-${count}-zones${transfer ? "-transfer" : ""}`);
    await page.close();
  });

  it("lets a long sync failure be read whole: on hover in the foot, and on the Activity page", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.setViewportSize({ width: 940, height: 600 });
    await app.event("sync:status", { phase: "error", message: LONG_FAILURE, lastSync: null });
    const line = page.locator(".sidebar-foot .sync-state").first();
    await expect.poll(() => line.textContent()).toBe(LONG_FAILURE);
    expect(await line.getAttribute("title")).toBe(LONG_FAILURE);
    await page.locator(".nav-item", { hasText: "Activité" }).click();
    const alert = page.locator(".content .alert-error");
    expect(await alert.textContent()).toContain(LONG_FAILURE);
    const fits = await alert.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return el.scrollWidth <= el.clientWidth && el.scrollHeight <= el.clientHeight && r.right <= innerWidth;
    });
    expect(fits).toBe(true);
    expect(await cutTexts(app, ".content .page-head h1")).toEqual([]);
    await app.screenshot("screens-activity-failure-940x600");
    await page.close();
  });
});

/** The text around each line break of the first element of `selector`, read from the drawn glyphs. */
function lineBreaks(app: AppPage, selector: string) {
  return app.page.locator(selector).first().evaluate((el) => {
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    let text = "";
    let lineTop: number | null = null;
    const breaks: number[] = [];
    for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = [...range.getClientRects()].find((r) => r.width > 0 && r.height > 0);
        if (rect) {
          if (lineTop === null) lineTop = rect.top;
          else if (rect.top > lineTop + rect.height / 2) {
            breaks.push(text.length);
            lineTop = rect.top;
          }
        }
        text += node.data[i];
      }
    }
    return breaks.map((at) => [text.slice(0, at), text.slice(at)] as const);
  });
}

describe("paths in the drawer and the toasts", () => {
  const ROOT = "/home/jean.dupont/Documents de l'équipe/Vantorel Drive synchronisé";
  it("breaks the local copy's path after a slash, never inside a name", async () => {
    const app = await signedIn({ get_session: { ok: session({ syncZone: "/Equipe", syncRoot: ROOT }) } });
    const { page } = app;
    await page.setViewportSize({ width: 940, height: 600 });
    await openEquipe(app);
    await row(app, "rapport annuel.docx").getByTitle("Détails").click();
    await page.locator(".drawer .local-path").waitFor();
    await page.evaluate(() => document.fonts.ready);
    expect(await page.locator(".drawer .local-path").textContent()).toBe(`${ROOT}/rapport annuel.docx`);
    const breaks = await lineBreaks(app, ".drawer .local-path");
    expect(breaks.length).toBeGreaterThan(0);
    expect(breaks.filter(([before]) => !before.endsWith("/"))).toEqual([]);
    await app.screenshot("screens-drawer-local-path-940x600");
    await page.close();
  });

  it("breaks a toast at spaces and after slashes, never inside a word", async () => {
    const saved = `${ROOT}/Téléchargements/Budget.xlsx`;
    const app = await signedIn({ download_file: { ok: saved } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Budget.xlsx").getByTitle("Détails").click();
    await page.locator(".drawer").getByRole("button", { name: "Télécharger" }).click();
    const body = page.locator(".toast .body");
    await expect.poll(() => body.textContent()).toBe(`« Budget.xlsx » téléchargé dans ${saved}`);
    await page.evaluate(() => document.fonts.ready);
    const breaks = await lineBreaks(app, ".toast .body");
    expect(breaks.length).toBeGreaterThan(0);
    expect(breaks.filter(([before, after]) => !/[/\s]$/.test(before) && !/^\s/.test(after))).toEqual([]);
    await page.close();
  });
});

describe("navigation", () => {
  it("never draws a folder's heading over another folder's rows", async () => {
    const app = await open(connectedReplies());
    const { page } = app;
    await openEquipe(app);
    // Record, at every frame, the heading and the path of the first row drawn.
    await page.evaluate(() => {
      const w = window as unknown as { __frames: { heading: string; first: string | null }[] };
      w.__frames = [];
      const record = () => {
        w.__frames.push({
          heading: document.querySelector(".content h1")?.textContent ?? "",
          first: document.querySelector(".table-row")?.getAttribute("data-path") ?? null,
        });
        requestAnimationFrame(record);
      };
      requestAnimationFrame(record);
    });
    const heading = (name: string) => page.getByRole("heading", { level: 1, name, exact: true });
    const firstRow = (path: string) => page.locator(`.table-row[data-path="${path}"]`).waitFor();
    // Into a folder by its row, back up by the breadcrumbs, across by the sidebar.
    await page.locator(".table-row", { hasText: "Projets" }).click();
    await heading("Projets").waitFor();
    await firstRow(PROJETS[0].path);
    await page.locator(".crumbs button", { hasText: "Equipe" }).click();
    await firstRow(EQUIPE[0].path);
    await page.locator(".nav-item", { hasText: "Direction" }).click();
    await firstRow("/Direction/Statuts.pdf");
    await page.waitForTimeout(100);
    const frames = await page.evaluate(
      () => (window as unknown as { __frames: { heading: string; first: string | null }[] }).__frames,
    );
    // A row's folder is the part of its path before its name.
    const stale = frames.filter((f) => f.first != null && f.first.split("/").at(-2) !== f.heading);
    expect(stale).toEqual([]);
    expect(new Set(frames.map((f) => f.heading))).toEqual(new Set(["Equipe", "Projets", "Direction"]));
    await page.close();
  });
});

describe("write rights", () => {
  it("shows a zone forced writable as writable everywhere at once", async () => {
    const readOnly = [zone("/Mon Drive", true), zone("/Direction", false)];
    const forced = [zone("/Mon Drive", true), zone("/Direction", true, { serverWritable: false, forced: true })];
    const app = await open(connectedReplies({ list_zones: { ok: readOnly }, set_zone_writable: { ok: null } }));
    const { page } = app;
    const icon = page.locator(".nav-item", { hasText: "Direction" }).locator(".nav-icon");
    await expect.poll(() => icon.textContent()).toBe("🔒");
    await page.locator(".nav-item", { hasText: "Réglages" }).click();
    const rights = page.locator(".rights-row", { hasText: "Direction" });
    await rights.getByRole("button", { name: "Forcer l'écriture" }).waitFor();
    await app.set("list_zones", { ok: forced });
    const before = (await app.callsOf("list_zones")).length;
    await rights.getByRole("button", { name: "Forcer l'écriture" }).click();
    await rights.getByText("Écriture forcée").waitFor();
    // The page's own list and the main screen's are both fetched again.
    await expect.poll(async () => (await app.callsOf("list_zones")).length).toBe(before + 2);
    await expect.poll(() => icon.textContent()).toBe("🗂");
    await page.locator(".nav-item", { hasText: "Accueil" }).click();
    expect(await page.locator(".zone-card", { hasText: "Direction" }).locator(".card-meta").textContent()).toBe(
      "Lecture et écriture",
    );
    await page.locator(".zone-card", { hasText: "Direction" }).click();
    await page.getByRole("button", { name: "＋ Déposer" }).waitFor();
    expect(await page.locator(".page-head .badge").count()).toBe(0);
    expect(await page.getByRole("button", { name: "＋ Nouveau dossier" }).isEnabled()).toBe(true);
    await page.close();
  });
});

describe("settings", () => {
  it("draws the zone select with the look of the text fields", async () => {
    const app = await open(connectedReplies());
    const { page } = app;
    await page.locator(".nav-item", { hasText: "Réglages" }).click();
    const select = page.locator(".zone-select");
    await select.waitFor();
    const look = (el: Element) => {
      const s = getComputedStyle(el);
      return {
        appearance: s.appearance,
        background: s.backgroundColor,
        border: `${s.borderTopWidth} ${s.borderTopStyle} ${s.borderTopColor}`,
        radius: s.borderTopLeftRadius,
        color: s.color,
        font: `${s.fontSize} ${s.fontFamily}`,
        opacity: s.opacity,
      };
    };
    const field = await page.locator(".settings input.input").first().evaluate(look);
    expect(await select.evaluate(look)).toEqual({ ...field, appearance: "none" });
    await select.screenshot({ path: `${RESULTS}/screens-zone-select.png` });
    await page.close();
  });
});

describe("pictographs", () => {
  it("each draw a glyph of their own rather than the missing-glyph box", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.evaluate(() => document.fonts.ready);
    const missing = await page.evaluate((characters) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 40;
      const ctx = canvas.getContext("2d", { willReadFrequently: true })!;
      ctx.font = getComputedStyle(document.body).font.replace(/^.*?(\d+px)/, "28px");
      const draw = (text: string) => {
        ctx.clearRect(0, 0, 40, 40);
        ctx.fillStyle = "#000";
        ctx.textBaseline = "middle";
        ctx.fillText(text, 4, 20);
        return Array.from(ctx.getImageData(0, 0, 40, 40).data).join(",");
      };
      // Code points of a private-use plane, which no font draws.
      const none = draw("\u{F0000}");
      const sane = draw("\u{F0001}") === none && draw("A") !== none;
      return { sane, missing: characters.filter((ch) => draw(ch) === none) };
    }, interfaceCharacters());
    expect(missing).toEqual({ sane: true, missing: [] });
    await page.close();
  });
});
