import { describe, expect, it } from "vitest";
import { RESULTS, type AppPage } from "./harness";
import { openEquipe, useApp } from "./app";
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
      // The badge stays inside its row, and every row keeps at least its height.
      const rows = await page.locator(".nav-item").evaluateAll((els) =>
        els.map((el) => {
          const r = el.getBoundingClientRect();
          const badge = el.querySelector(".nav-badge")?.getBoundingClientRect();
          return { height: r.height, inside: !badge || badge.right <= r.right };
        }),
      );
      expect(rows.every((r) => r.height >= 36 && r.inside)).toBe(true);
      await app.screenshot(`screens-sidebar-${onConnectors ? "connectors" : "home"}-${width}x${height}`);
      await page.close();
    },
  );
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
