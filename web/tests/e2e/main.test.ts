import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { launch, openApp, serveDist, type AppPage, type Browser, type Replies, type StaticServer } from "./harness";
import { NOW, ZONES as ZONES_FOR_HOME, connectedReplies, file, session, zone } from "./fixtures";

let server: StaticServer;
let browser: Browser;
beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function signedIn(overrides: Replies = {}): Promise<AppPage> {
  const app = await openApp(browser, server, connectedReplies(overrides));
  await app.page.locator(".app").waitFor();
  return app;
}

async function openEquipe(app: AppPage) {
  await app.page.locator(".zone-card", { hasText: "Equipe" }).click();
  await app.page.locator(".table-row").first().waitFor();
}

const row = (app: AppPage, name: string) => app.page.locator(".table-row", { has: app.page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });
const toastTexts = (app: AppPage) => app.page.locator(".toast .body").allTextContents();

describe("zone choice", () => {
  it.each([
    ["/Mon Drive even read-only", [zone("/Lecture", false), zone("/Mon Drive", false)], "/Mon Drive"],
    ["the first writable zone", [zone("/Lecture", false), zone("/Equipe", true)], "/Equipe"],
  ])("stores %s when no zone is set, then fetches the list again", async (_label, zones, chosen) => {
    const app = await signedIn({
      get_session: { ok: session({ syncZone: null }) },
      list_zones: { ok: zones },
      set_sync_zone: { ok: session({ syncZone: chosen }) },
    });
    await expect.poll(() => app.callsOf("set_sync_zone")).toEqual([{ path: chosen }]);
    await expect.poll(async () => (await app.callsOf("list_zones")).length).toBe(2);
    await expect.poll(() => app.page.locator(".zone-card .card-meta", { hasText: "synchronisé" }).count()).toBe(1);
    expect(await app.page.getByText("Aucun espace synchronisé.").count()).toBe(0);
    await app.page.close();
  });

  it("chooses nothing among read-only zones and keeps the banner", async () => {
    const app = await signedIn({
      get_session: { ok: session({ syncZone: null }) },
      list_zones: { ok: [zone("/A", false), zone("/B", false)] },
    });
    await app.page.getByText("Aucun espace synchronisé.").waitFor();
    expect(await app.callsOf("set_sync_zone")).toEqual([]);
    await app.screenshot("home-banner");
    // "Choisir" leads to the settings page where the zone is chosen.
    await app.page.getByRole("button", { name: "Choisir", exact: true }).click();
    await app.page.getByRole("heading", { name: "Réglages" }).waitFor();
    await app.page.close();
  });

  it("never replaces a zone already set, even one missing from the list", async () => {
    const app = await signedIn({ get_session: { ok: session({ syncZone: "/Disparu" }) } });
    await app.page.locator(".zone-card").first().waitFor();
    expect(await app.page.locator(".zone-card .card-meta", { hasText: "synchronisé" }).count()).toBe(0);
    expect(await app.callsOf("set_sync_zone")).toEqual([]);
    await app.page.close();
  });
});

describe("home", () => {
  it("shows the zones as cards, the legend and the sidebar", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    expect(await page.locator(".zone-card .card-meta").allTextContents()).toEqual([
      "Lecture et écriture · synchronisé",
      "Lecture et écriture",
      "Lecture seule · dépôt sur demande",
    ]);
    expect(await page.locator(".sidebar .nav-label").allTextContents()).toEqual([
      "Accueil",
      "Mon Drive",
      "Equipe",
      "Direction",
      "Quillon",
      "Connecter vos comptes",
      "Liens actifs",
      "Demandes",
      "Activité",
      "Réglages",
    ]);
    const newFolder = page.getByRole("button", { name: "＋ Nouveau dossier" });
    expect(await newFolder.isDisabled()).toBe(true);
    expect(await newFolder.getAttribute("title")).toBe("Ouvrez un espace dans lequel vous pouvez écrire");
    expect(await page.locator(".search input").isDisabled()).toBe(true);
    expect(await page.locator(".search input").getAttribute("placeholder")).toBe("Rechercher dans Vantorel");
    // The sync news is asked once and the three events are subscribed (the
    // session's own event belongs to the application, not to this screen).
    const listened = (await app.callsOf("event.listen")).map((a) => String(a.event));
    expect(listened.filter((name) => name.startsWith("sync:")).sort()).toEqual([
      "sync:activity",
      "sync:progress",
      "sync:status",
    ]);
    expect(await app.callsOf("get_sync_status")).toEqual([{}]);
    await app.screenshot("home");
    // At the window's minimum size the sidebar keeps its width and the content scrolls.
    await page.setViewportSize({ width: 940, height: 600 });
    expect(await page.locator(".sidebar").evaluate((el) => el.getBoundingClientRect().width)).toBe(244);
    expect(await page.locator(".content").evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
    await app.screenshot("home-minimum");
    expect(app.problems).toEqual([]);
    await page.close();
  });

  it("shows a failed zone list as an error line over the legend and 'Aucun espace'", async () => {
    const app = await signedIn({ list_zones: { err: { code: "network", message: "Serveur injoignable." } } });
    const { page } = app;
    await page.getByText("Aucun espace", { exact: true }).waitFor();
    expect(await page.locator(".alert-error").textContent()).toBe("Serveur injoignable.");
    expect(await page.getByText("Comment se rangent vos documents").count()).toBe(1);
    await page.close();
  });

  it("signs out when the zone list answers unauthorized", async () => {
    const app = await openApp(
      browser,
      server,
      connectedReplies({ list_zones: { err: { code: "unauthorized", message: "Jeton refusé." } } }),
    );
    await app.page.getByRole("heading", { name: "Bon retour" }).waitFor();
    expect(await app.page.locator('input[type="email"]').inputValue()).toBe("jean.dupont@atelier-nord.fr");
    await app.page.close();
  });
});

describe("folder browser", () => {
  it("lists a zone, walks into a folder and back by the breadcrumbs", async () => {
    const app = await signedIn();
    const { page } = app;
    await openEquipe(app);
    expect(await page.locator(".toolbar-count").textContent()).toBe("2 dossiers · 3 fichiers");
    expect(await row(app, "Plan.pdf").locator(".ext-tile").textContent()).toBe("PDF");
    expect(await row(app, "Plan.pdf").locator(".cell-size").textContent()).toBe("1,2 Mo");
    expect(await row(app, "Plan.pdf").locator(".cell-meta").textContent()).toBe("il y a 5 minutes");
    expect(await row(app, "Projets").locator(".cell-size").textContent()).toBe("—");
    expect(await page.locator(".nav-item.active .nav-label").textContent()).toBe("Equipe");
    await app.screenshot("folder");
    await row(app, "Projets").click();
    await page.getByRole("heading", { name: "Projets" }).waitFor();
    expect((await page.locator(".crumbs").textContent())?.replace(/\s+/g, " ")).toBe("Accueil›Equipe›Projets");
    expect(await app.callsOf("list_dir")).toEqual([{ path: "/Equipe" }, { path: "/Equipe/Projets" }]);
    await page.locator(".crumbs button", { hasText: "Equipe" }).click();
    await page.getByRole("heading", { name: "Equipe" }).waitFor();
    await page.getByRole("button", { name: "← Retour" }).click();
    await page.getByRole("heading", { name: "Accueil" }).waitFor();
    expect(app.problems).toEqual([]);
    await page.close();
  });

  it("filters by chip and text, and navigation resets both", async () => {
    const app = await signedIn();
    const { page } = app;
    await openEquipe(app);
    const search = page.locator(".search input");
    expect(await search.getAttribute("placeholder")).toBe("Filtrer ce dossier");
    await page.getByRole("button", { name: "Dossiers" }).click();
    await search.fill("RAP");
    await expect.poll(() => page.locator(".table-row .name").allTextContents()).toEqual(["Rapports 2026"]);
    expect(await page.locator(".toolbar-count").textContent()).toBe("1 dossier");
    await page.getByRole("button", { name: "Fichiers" }).click();
    await expect.poll(() => page.locator(".table-row .name").allTextContents()).toEqual(["rapport annuel.docx"]);
    await search.fill("zzz");
    await page.getByText("Aucun élément ne correspond.").waitFor();
    expect(await page.locator(".toolbar-count").textContent()).toBe("Vide");
    await page.locator(".nav-item", { hasText: "Equipe" }).click();
    await expect.poll(() => search.inputValue()).toBe("");
    expect(await page.locator(".chip.active").textContent()).toBe("Tout");
    await page.close();
  });

  it("creates a folder with a trimmed name and lists the folder again", async () => {
    const app = await signedIn({ create_folder: { ok: null } });
    const { page } = app;
    await openEquipe(app);
    await page.locator(".toolbar").getByRole("button", { name: "Nouveau dossier" }).click();
    const input = page.locator(".dialog input");
    await input.waitFor();
    expect(await page.locator(".dialog").getByRole("button", { name: "Créer" }).isDisabled()).toBe(true);
    await input.fill("  Devis ");
    await app.screenshot("new-folder-dialog");
    await input.press("Enter");
    await expect.poll(() => toastTexts(app)).toEqual(["Dossier « Devis » créé."]);
    expect(await app.callsOf("create_folder")).toEqual([{ path: "/Equipe/Devis" }]);
    await expect.poll(async () => (await app.callsOf("list_dir")).length).toBe(2);
    expect(await page.locator(".dialog").count()).toBe(0);
    await page.close();
  });

  it("cancels the name dialog with Escape and with a click outside", async () => {
    const app = await signedIn();
    const { page } = app;
    await openEquipe(app);
    await page.getByRole("button", { name: "＋ Nouveau dossier" }).click();
    await page.locator(".dialog input").press("Escape");
    expect(await page.locator(".dialog").count()).toBe(0);
    await page.getByRole("button", { name: "＋ Nouveau dossier" }).click();
    await page.locator(".scrim").click({ position: { x: 5, y: 5 } });
    expect(await page.locator(".dialog").count()).toBe(0);
    expect(await app.callsOf("create_folder")).toEqual([]);
    await page.close();
  });

  it("renames only when the name changed, within the same folder", async () => {
    const app = await signedIn({ rename_entry: { ok: null } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Plan.pdf").getByTitle("Renommer").click();
    const input = page.locator(".dialog input");
    expect(await input.inputValue()).toBe("Plan.pdf");
    // The whole name is selected: typing replaces it.
    expect(await input.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd])).toEqual([0, 8]);
    await page.locator(".dialog").getByRole("button", { name: "Renommer" }).click();
    expect(await app.callsOf("rename_entry")).toEqual([]);
    await row(app, "Plan.pdf").getByTitle("Renommer").click();
    await input.fill(" Plan 2.pdf ");
    await input.press("Enter");
    await expect.poll(() => toastTexts(app)).toEqual(["Renommé en « Plan 2.pdf »."]);
    expect(await app.callsOf("rename_entry")).toEqual([{ from: "/Equipe/Plan.pdf", to: "/Equipe/Plan 2.pdf" }]);
    await page.close();
  });

  it("deletes only after the confirmation is accepted", async () => {
    const app = await signedIn({ "dialog.message": [{ ok: false }, { ok: true }], delete_entry: { ok: null } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Budget.xlsx").getByTitle("Supprimer").click();
    await expect.poll(async () => (await app.callsOf("dialog.message")).length).toBe(1);
    expect(await app.callsOf("delete_entry")).toEqual([]);
    await row(app, "Projets").getByTitle("Supprimer").click();
    await expect.poll(() => toastTexts(app)).toEqual(["« Projets » supprimé."]);
    expect(await app.callsOf("dialog.message")).toEqual([
      { message: "Supprimer « Budget.xlsx » du drive ?", title: "Confirmer la suppression", kind: "warning" },
      {
        message:
          "Supprimer « Projets » et tout ce qu'il contient ? Cette action retire le dossier du drive pour toute l'organisation.",
        title: "Confirmer la suppression",
        kind: "warning",
      },
    ]);
    expect(await app.callsOf("delete_entry")).toEqual([{ path: "/Equipe/Projets" }]);
    // An action button never opens its row.
    expect((await app.callsOf("list_dir")).map((a) => a.path)).toEqual(["/Equipe", "/Equipe"]);
    await page.close();
  });

  it("stops an upload at the first failure: no success toast and no refresh", async () => {
    const app = await signedIn({
      "dialog.open": [{ ok: ["/tmp/a.pdf", "/tmp/b.pdf", "/tmp/c.pdf"] }, { ok: "/tmp/d.pdf" }, { ok: null }],
      upload_file: [
        { ok: "/Equipe/a.pdf" },
        { err: { code: "quota_exceeded", message: "Espace de stockage plein." } },
        { ok: "/Equipe/d.pdf" },
      ],
    });
    const { page } = app;
    await openEquipe(app);
    const deposit = page.getByRole("button", { name: "＋ Déposer" });
    await deposit.click();
    await expect.poll(() => toastTexts(app)).toEqual(["Espace de stockage plein."]);
    expect(await app.callsOf("upload_file")).toEqual([
      { folder: "/Equipe", localPath: "/tmp/a.pdf" },
      { folder: "/Equipe", localPath: "/tmp/b.pdf" },
    ]);
    expect(await page.locator(".toast.error").count()).toBe(1);
    expect((await app.callsOf("list_dir")).length).toBe(1);
    // One chosen path arrives as a text.
    await deposit.click();
    await expect.poll(() => toastTexts(app)).toContain("Fichier envoyé.");
    await expect.poll(async () => (await app.callsOf("list_dir")).length).toBe(2);
    // A cancelled picker sends nothing.
    await deposit.click();
    await expect.poll(async () => (await app.callsOf("dialog.open")).length).toBe(3);
    expect((await app.callsOf("upload_file")).length).toBe(3);
    expect((await app.callsOf("dialog.open"))[0]).toEqual({ directory: false, multiple: true, title: "Envoyer des fichiers" });
    await page.close();
  });

  it("downloads with the saved path in a toast; while it runs every download button is disabled", async () => {
    const app = await signedIn({ download_file: { hold: true } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Plan.pdf").getByTitle("Télécharger").click();
    await row(app, "Plan.pdf").locator(".spinner").waitFor();
    expect(await row(app, "Budget.xlsx").getByTitle("Télécharger").isDisabled()).toBe(true);
    expect(await row(app, "Budget.xlsx").getByTitle("Renommer").isEnabled()).toBe(true);
    await app.release("download_file", { ok: "/home/jean/Vantorel/Plan.pdf" });
    await expect.poll(() => toastTexts(app)).toEqual(["« Plan.pdf » téléchargé dans /home/jean/Vantorel/Plan.pdf"]);
    expect(await row(app, "Budget.xlsx").getByTitle("Télécharger").isEnabled()).toBe(true);
    expect(await app.callsOf("download_file")).toEqual([{ path: "/Equipe/Plan.pdf" }]);
    await app.screenshot("toast");
    await page.close();
  });

  it("opens a file on a row click and explains a missing content", async () => {
    const app = await signedIn({
      open_file: [{ ok: "/tmp/apercu/Plan.pdf" }, { err: { code: "not_found", message: "Élément introuvable." } }],
    });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Plan.pdf").click();
    await expect.poll(() => app.callsOf("open_file")).toEqual([{ path: "/Equipe/Plan.pdf" }]);
    expect(await page.locator(".toast").count()).toBe(0);
    await row(app, "Budget.xlsx").click();
    await expect
      .poll(() => toastTexts(app))
      .toEqual(["« Budget.xlsx » est référencé dans le drive, mais le serveur n'en a aucun contenu."]);
    await page.close();
  });

  it("shows a failed listing as an error line that stays on the home page", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.locator(".nav-item", { hasText: "Mon Drive" }).click();
    await page.getByText("Aucun élément ne correspond.").waitFor();
    await app.set("list_dir", { err: { code: "not_found", message: "Élément introuvable sur le serveur." } });
    await page.locator(".nav-item", { hasText: "Equipe" }).click();
    await page.locator(".alert-error").waitFor();
    expect(await page.locator(".alert-error").textContent()).toBe("Élément introuvable sur le serveur.");
    await page.locator(".nav-item", { hasText: "Accueil" }).click();
    await page.getByRole("heading", { name: "Accueil" }).waitFor();
    expect(await page.locator(".alert-error").textContent()).toBe("Élément introuvable sur le serveur.");
    await page.close();
  });

  it("signs out when a file action answers unauthorized", async () => {
    const app = await signedIn({ open_file: { err: { code: "unauthorized", message: "Jeton refusé." } } });
    await openEquipe(app);
    await row(app, "Plan.pdf").click();
    await app.page.getByRole("heading", { name: "Bon retour" }).waitFor();
    await app.page.close();
  });

  it("shows the folder last opened even when an older listing answers after it", async () => {
    const app = await signedIn({
      list_dir: {
        byArg: "path",
        map: { "/Equipe": { hold: true }, "/Direction": { ok: [file("/Direction", "Statuts.pdf", 10)] } },
      },
    });
    const { page } = app;
    await page.locator(".nav-item", { hasText: "Equipe" }).click();
    await expect.poll(async () => (await app.callsOf("list_dir")).length).toBe(1);
    await page.locator(".nav-item", { hasText: "Direction" }).click();
    await row(app, "Statuts.pdf").waitFor();
    await app.release("list_dir", { ok: [file("/Equipe", "Budget.xlsx", 1)] });
    await page.waitForTimeout(100);
    expect(await page.locator(".table-row .name").allTextContents()).toEqual(["Statuts.pdf"]);
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Direction");
    await page.close();
  });

  it.each(["../Direction/Plan.pdf", "a/b", ".."])("refuses the name %j, which would leave the folder", async (name) => {
    const app = await signedIn({ rename_entry: { ok: null } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Plan.pdf").getByTitle("Renommer").click();
    await page.locator(".dialog input").fill(name);
    await page.locator(".dialog input").press("Enter");
    await page.locator(".dialog .alert-error").waitFor();
    expect(await app.callsOf("rename_entry")).toEqual([]);
    // Typing again clears the refusal.
    await page.locator(".dialog input").type("x");
    expect(await page.locator(".dialog .alert-error").count()).toBe(0);
    await page.close();
  });

  it("lists the shown folder again when the session is replaced", async () => {
    const app = await signedIn({
      get_session: { ok: session({ syncZone: null }) },
      list_zones: { ok: [zone("/Lecture", false), zone("/Equipe", true)] },
      set_sync_zone: { hold: true },
    });
    const { page } = app;
    await openEquipe(app);
    await app.release("set_sync_zone", { ok: session({ syncZone: "/Equipe" }) });
    await expect.poll(async () => (await app.callsOf("list_dir")).map((a) => a.path)).toEqual(["/Equipe", "/Equipe"]);
    await expect.poll(async () => (await app.callsOf("list_zones")).length).toBe(2);
    await page.close();
  });

  it("offers no writing in a read-only zone", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.locator(".zone-card", { hasText: "Direction" }).click();
    await page.locator(".table-row").first().waitFor();
    expect(await page.locator(".page-head .badge").textContent()).toBe("🔒 Lecture seule");
    expect(await page.getByRole("button", { name: "＋ Déposer" }).count()).toBe(0);
    expect(await page.getByTitle("Renommer").count()).toBe(0);
    expect(await page.getByRole("button", { name: "＋ Nouveau dossier" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "📨 Demander la publication" }).click();
    await page.getByRole("heading", { name: "Demandes" }).waitFor();
    expect(await page.locator(".nav-item.active .nav-label").textContent()).toBe("Demandes");
    await page.close();
  });

  it("draws only the visible rows of a 5,000-entry folder", async () => {
    const big = Array.from({ length: 5000 }, (_, i) => file("/Equipe", `fichier-${String(i).padStart(4, "0")}.txt`, i * 10));
    const app = await signedIn({ list_dir: { ok: big } });
    const { page } = app;
    await openEquipe(app);
    expect(await page.locator(".toolbar-count").textContent()).toBe("5000 fichiers");
    const drawn = await page.locator(".table-row").count();
    expect(drawn).toBeGreaterThan(5);
    expect(drawn).toBeLessThan(60);
    expect(await page.locator(".table-body").evaluate((el) => el.getBoundingClientRect().height)).toBe(5000 * 49);
    await page.locator(".content").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await row(app, "fichier-4999.txt").waitFor();
    expect(await page.locator(".table-row").count()).toBeLessThan(60);
    expect(await row(app, "fichier-0000.txt").count()).toBe(0);
    await page.close();
  });
});

describe("details drawer", () => {
  it("shows the entry, its local copy and shares behind itself", async () => {
    const app = await signedIn({ get_session: { ok: session({ syncZone: "/Equipe" }) } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Plan.pdf").getByTitle("Détails").click();
    const drawer = page.locator(".drawer");
    await drawer.waitFor();
    expect(await drawer.locator(".meta-row").allTextContents()).toEqual([
      "TypeDocument PDF",
      "Taille1,2 Mo",
      "Modifiéil y a 5 minutes",
      "AccèsLecture et écriture",
      "Emplacement/Equipe/Plan.pdf",
    ]);
    expect(await drawer.locator(".local-path").textContent()).toBe("/home/jean/Vantorel/Plan.pdf");
    await app.screenshot("drawer");
    await drawer.getByRole("button", { name: "🔗 Partager" }).click();
    expect(await drawer.count()).toBe(1);
    await drawer.getByRole("button", { name: "✕" }).click();
    await page.getByRole("heading", { name: "Partage" }).waitFor();
    expect(await page.locator(".nav-item.active").count()).toBe(0);
    await page.close();
  });

  it("keeps a toast visible above the open drawer", async () => {
    const app = await signedIn({ download_file: { ok: "/home/jean/Vantorel/Plan.pdf" } });
    const { page } = app;
    await openEquipe(app);
    await row(app, "Plan.pdf").getByTitle("Détails").click();
    await page.locator(".drawer").getByRole("button", { name: "Télécharger" }).click();
    const toast = page.locator(".toast");
    await toast.waitFor();
    const box = (await toast.boundingBox())!;
    const onTop = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest(".toast") != null,
      [box.x + box.width / 2, box.y + box.height / 2],
    );
    expect(onTop).toBe(true);
    expect(await page.locator(".drawer").count()).toBe(1);
    await page.close();
  });

  it("shows a folder without actions or size, and no copy outside the zone", async () => {
    const app = await signedIn();
    const { page } = app;
    await openEquipe(app);
    await row(app, "Projets").getByTitle("Détails").click();
    const drawer = page.locator(".drawer");
    expect(await drawer.locator(".drawer-actions").count()).toBe(0);
    expect(await drawer.locator(".meta-row span:first-child").allTextContents()).toEqual([
      "Type",
      "Modifié",
      "Accès",
      "Emplacement",
    ]);
    expect(await drawer.getByText("Pas encore synchronisée sur ce poste. « Ouvrir » en récupérera une copie.").count()).toBe(1);
    await page.locator(".scrim").click({ position: { x: 10, y: 300 } });
    expect(await drawer.count()).toBe(0);
    await page.close();
  });
});

describe("sync news", () => {
  it("follows status, progress and activity events", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    await expect.poll(() => page.locator(".sync-state").first().textContent()).toBe("À jour · il y a 2 minutes");
    await app.event("sync:status", { phase: "syncing", message: null, lastSync: null });
    const syncButton = page.locator(".topbar .btn-outline");
    await expect.poll(() => syncButton.textContent()).toBe(" Synchronisation…");
    expect(await syncButton.isDisabled()).toBe(true);
    expect(await page.locator(".sidebar .dot").first().getAttribute("class")).toBe("dot busy");
    await app.event("sync:progress", { name: "Plan.pdf", direction: "up", done: 50, total: 200 });
    await page.locator(".meter").waitFor();
    expect(await page.locator(".meter > div").evaluate((el) => (el as HTMLElement).style.width)).toBe("25%");
    expect(await page.locator(".sync-progress-name").textContent()).toBe("⬆ Plan.pdf");
    await app.screenshot("home-syncing");
    await app.event("sync:progress", { name: "Gros.iso", direction: "down", done: 50, total: null });
    expect(await page.locator(".meter > div").evaluate((el) => (el as HTMLElement).style.width)).toBe("0%");
    for (let i = 0; i < 3; i++) {
      await app.event("sync:activity", { kind: ["downloaded", "moved", "conflict"][i], name: `doc${i}.pdf`, path: `/Mon Drive/doc${i}.pdf`, at: NOW - 60 * i });
    }
    await app.event("sync:status", { phase: "idle", message: "3 changements", lastSync: NOW });
    await expect.poll(() => page.locator(".meter").count()).toBe(0);
    expect(await page.locator(".sync-state").first().textContent()).toBe("3 changements · cette minute-ci");
    await page.locator(".nav-item", { hasText: "Activité" }).click();
    expect(await page.locator(".activity-row .card-name").allTextContents()).toEqual(["doc2.pdf", "doc1.pdf", "doc0.pdf"]);
    expect(await page.locator(".activity-row .activity-text .card-meta").first().textContent()).toBe(
      "Conflit — copie locale mise de côté · /Mon Drive/doc2.pdf",
    );
    expect(await page.locator(".page-head .badge").textContent()).toBe("3 changements · cette minute-ci");
    await app.screenshot("activity");
    await syncButton.click();
    await expect.poll(() => app.callsOf("sync_now")).toEqual([{}]);
    await page.close();
  });

  it("disables the sync button without a local folder and says so twice", async () => {
    const app = await signedIn({
      get_session: { ok: session({ syncRoot: null }) },
      get_sync_status: { ok: { phase: "disabled", message: null, lastSync: null } },
    });
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    expect(await page.locator(".sync-state").allTextContents()).toEqual(["Aucun dossier local", "Aucun dossier local"]);
    expect(await page.locator(".sync-state .dot").evaluateAll((els) => els.map((e) => e.className))).toEqual([
      "dot off",
      "dot off",
    ]);
    const syncButton = page.getByRole("button", { name: "Synchroniser" });
    expect(await syncButton.isDisabled()).toBe(true);
    expect(await syncButton.getAttribute("title")).toBe("Choisissez d'abord un dossier local dans les réglages");
    await page.locator(".nav-item", { hasText: "Activité" }).click();
    await page.getByText("Choisissez un dossier dans les réglages pour lancer la synchronisation.").waitFor();
    await page.close();
  });
});

describe("sync news, later", () => {
  it("keeps activities received without a local folder and shows them once one is chosen", async () => {
    const app = await signedIn({
      get_session: { ok: session({ syncRoot: null }) },
      set_sync_root: { ok: session({ syncRoot: "/home/jean/Drive" }) },
      "dialog.open": { ok: "/home/jean/Drive" },
    });
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    await app.event("sync:activity", { kind: "uploaded", name: "a.txt", path: "/Mon Drive/a.txt", at: NOW });
    await page.locator(".nav-item", { hasText: "Activité" }).click();
    await page.getByText("Aucun dossier local", { exact: true }).first().waitFor();
    expect(await page.locator(".activity-row").count()).toBe(0);
    await page.locator(".nav-item", { hasText: "Réglages" }).click();
    await page.getByRole("button", { name: "Choisir…" }).click();
    await expect.poll(() => app.callsOf("set_sync_root")).toEqual([{ path: "/home/jean/Drive" }]);
    // No starting folder without a sync root.
    expect(await app.callsOf("dialog.open")).toEqual([
      { directory: true, multiple: false, title: "Choisir le dossier local synchronisé" },
    ]);
    await page.locator(".nav-item", { hasText: "Activité" }).click();
    expect(await page.locator(".activity-row .card-name").allTextContents()).toEqual(["a.txt"]);
    await page.close();
  });
});

describe("settings", () => {
  const settingsReplies = (): Replies => ({
    list_zones: { ok: [zone("/Mon Drive", true), zone("/Equipe", true, { forced: true }), zone("/Direction", false, { allow: null })] },
    set_notifications: { ok: session({ notifications: false }) },
    set_sync_zone: { ok: session({ syncZone: "/Equipe" }) },
    set_zone_writable: { ok: null },
    set_hosts: { ok: session({ webdavUrl: "https://dav.autre.test" }) },
    set_sync_root: { ok: session({ syncRoot: "/home/jean/Autre" }) },
    "dialog.open": { ok: "/home/jean/Autre" },
    reveal_sync_root: { err: { code: "other", message: "ouverture du dossier : introuvable" } },
    "autostart.enable": { ok: null },
    "updater.check": { ok: { version: "0.3.0", currentVersion: "0.2.0", date: null, body: "" } },
    "updater.download_and_install": {
      channel: [
        { kind: "started", contentLength: 1000 },
        { kind: "progress", chunkLength: 333 },
        { kind: "finished" },
      ],
      ok: null,
    },
    "process.restart": { hold: true },
  });

  async function openSettings(app: AppPage) {
    await app.page.locator(".nav-item", { hasText: "Réglages" }).click();
    await app.page.getByRole("heading", { name: "Réglages" }).waitFor();
    await app.page.locator(".zone-select").waitFor();
  }

  it("shows the account, sync, rights, application and servers cards", async () => {
    const app = await signedIn(settingsReplies());
    const { page } = app;
    await openSettings(app);
    expect(await page.locator(".settings h2").allTextContents()).toEqual([
      "Compte",
      "Synchronisation",
      "Droits d'écriture",
      "Application",
      "Serveurs",
    ]);
    expect(await page.locator(".rights-controls .badge").allTextContents()).toEqual(["Écriture", "Écriture forcée", "Lecture seule"]);
    expect(await page.locator(".allow-header").last().textContent()).toBe("Allow: (aucun en-tête renvoyé)");
    await expect.poll(() => page.locator(".row", { hasText: "Version" }).locator(".row-val").textContent()).toBe("0.2.0");
    await page.locator(".row", { hasText: "Démarrer avec la session" }).waitFor();
    await app.screenshot("settings", 1700);
    expect(app.problems).toEqual([]);
    await page.close();
  });

  it("sends each change with its own command", async () => {
    const app = await signedIn(settingsReplies());
    const { page } = app;
    await openSettings(app);
    // Notifications.
    await page.locator(".row", { hasText: "Prévenir sur le bureau" }).getByRole("button", { name: "Désactiver" }).click();
    await page.locator(".row", { hasText: "Prévenir sur le bureau" }).getByText("Désactivé").waitFor();
    expect(await app.callsOf("set_notifications")).toEqual([{ enabled: false }]);
    // The zone select: the option already chosen sends nothing.
    await page.locator(".zone-select").selectOption("/Equipe");
    await expect.poll(() => app.callsOf("set_sync_zone")).toEqual([{ path: "/Equipe" }]);
    // Write rights: a forced zone follows the server again with null.
    await page.locator(".rights-row", { hasText: "Equipe" }).getByRole("button", { name: "Suivre le serveur" }).click();
    await page.locator(".rights-row", { hasText: "Direction" }).getByRole("button", { name: "Forcer l'écriture" }).click();
    await expect
      .poll(() => app.callsOf("set_zone_writable"))
      .toEqual([
        { path: "/Equipe", writable: null },
        { path: "/Direction", writable: true },
      ]);
    // Local folder.
    await page.getByRole("button", { name: "Choisir…" }).click();
    await expect.poll(() => app.callsOf("set_sync_root")).toEqual([{ path: "/home/jean/Autre" }]);
    expect(await app.callsOf("dialog.open")).toEqual([
      { directory: true, multiple: false, title: "Choisir le dossier local synchronisé", defaultPath: "/home/jean/Vantorel" },
    ]);
    // A failing reveal shows its message.
    await page.getByRole("button", { name: "Ouvrir", exact: true }).click();
    await expect.poll(() => page.locator(".settings .alert-error").textContent()).toBe("ouverture du dossier : introuvable");
    // Start at login.
    await page.locator(".row", { hasText: "Démarrer avec la session" }).getByRole("button", { name: "Activer" }).click();
    await page.locator(".row", { hasText: "Démarrer avec la session" }).getByText("Activé", { exact: true }).waitFor();
    expect(await app.callsOf("autostart.enable")).toEqual([{}]);
    await page.close();
  });

  it("saves the servers only when a trimmed field changed", async () => {
    const app = await signedIn(settingsReplies());
    const { page } = app;
    await openSettings(app);
    const save = page.getByRole("button", { name: "Enregistrer" });
    const webdav = page.locator(".field", { hasText: "Hôte WebDAV (montage)" }).locator("input");
    expect(await save.isDisabled()).toBe(true);
    await webdav.fill("  https://dav.example.test  ");
    expect(await save.isDisabled()).toBe(true);
    await webdav.fill(" https://dav.autre.test/ ");
    await save.click();
    await expect
      .poll(() => app.callsOf("set_hosts"))
      .toEqual([{ webdavUrl: "https://dav.autre.test/", appUrl: "https://app.example.test" }]);
    // The command stored it without the "/": the field still differs.
    expect(await webdav.inputValue()).toBe(" https://dav.autre.test/ ");
    expect(await save.isEnabled()).toBe(true);
    await page.close();
  });

  it("checks for an update, installs it with progress and restarts", async () => {
    const app = await signedIn(settingsReplies());
    const { page } = app;
    await openSettings(app);
    expect(await page.getByText("Jamais vérifié").count()).toBe(1);
    await page.getByRole("button", { name: "Vérifier" }).click();
    await page.getByText("Version 0.3.0").waitFor();
    await page.getByRole("button", { name: "Installer et redémarrer" }).click();
    await page.getByText("Installée — redémarrage").waitFor();
    await expect.poll(() => app.callsOf("process.restart")).toEqual([{}]);
    const [install] = await app.callsOf("updater.download_and_install");
    expect(typeof install.onEvent).toBe("number");
    await page.close();
  });

  it("shows a failed check as 'Échec' with the message as tooltip", async () => {
    const app = await signedIn({ ...settingsReplies(), "updater.check": { err: "opération non autorisée : updater.check" } });
    const { page } = app;
    await openSettings(app);
    await page.getByRole("button", { name: "Vérifier" }).click();
    const badge = page.locator(".badge-destructive");
    await badge.waitFor();
    expect(await badge.textContent()).toBe("Échec");
    expect(await badge.getAttribute("title")).toBe("opération non autorisée : updater.check");
    expect(await page.getByRole("button", { name: "Vérifier" }).isEnabled()).toBe(true);
    await page.close();
  });

  it("shows the zone as text and no rights card when its own zone list fails", async () => {
    const app = await signedIn({
      ...settingsReplies(),
      list_zones: [{ ok: ZONES_FOR_HOME }, { err: { code: "network", message: "Serveur injoignable." } }],
    });
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    await page.locator(".nav-item", { hasText: "Réglages" }).click();
    await expect.poll(async () => (await app.callsOf("list_zones")).length).toBe(2);
    const zoneRow = page.locator(".row", { hasText: "Espace synchronisé" });
    expect(await zoneRow.locator(".row-val").textContent()).toBe("/Mon Drive");
    expect(await page.locator(".zone-select").count()).toBe(0);
    expect(await page.getByText("Droits d'écriture").count()).toBe(0);
    expect(await page.locator(".settings .alert-error").count()).toBe(0);
    await page.close();
  });

  it("signs out from the settings page", async () => {
    const app = await signedIn(settingsReplies());
    await openSettings(app);
    await app.page.locator(".settings").getByRole("button", { name: "Se déconnecter" }).click();
    await app.page.getByRole("heading", { name: "Bon retour" }).waitFor();
    expect(await app.callsOf("disconnect")).toEqual([{}]);
    await app.page.close();
  });
});

describe("pages without native calls", () => {
  it("connects a demonstration account after a short delay and counts it", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.locator(".nav-item", { hasText: "Connecter vos comptes" }).click();
    expect(await page.locator(".page-head .card-meta").textContent()).toBe("Aucun compte connecté");
    const card = page.locator('.connector[data-id="gmail"]');
    await card.getByRole("button", { name: "Connecter" }).click();
    expect(await card.locator("button").isDisabled()).toBe(true);
    expect(await card.locator("button").textContent()).toBe(" Connexion…");
    await card.getByText("Connecté", { exact: true }).waitFor();
    expect(await page.locator(".page-head .card-meta").textContent()).toBe("1 compte connecté");
    expect(await page.locator(".nav-badge").textContent()).toBe("1");
    expect(await page.locator('.connector[data-id="dropbox"] button').isDisabled()).toBe(true);
    await app.screenshot("connectors");
    await card.getByRole("button", { name: "Déconnecter" }).click();
    expect(await page.locator(".nav-badge").count()).toBe(0);
    await page.locator(".nav-item", { hasText: "Quillon" }).click();
    await page.getByRole("button", { name: "Ouvrir dans Vantorel ↗" }).click();
    await expect.poll(() => app.callsOf("opener.open_url")).toEqual([{ url: "https://app.example.test/app" }]);
    await app.screenshot("pending");
    await page.close();
  });
});

describe("signing out", () => {
  it("stays signed in when disconnect fails, and signs out when it answers", async () => {
    const app = await signedIn({
      disconnect: [{ err: { code: "keychain", message: "Trousseau verrouillé." } }, { ok: session({ connected: false }) }],
    });
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    const link = page.locator(".sidebar").getByRole("button", { name: "Se déconnecter" });
    await link.click();
    await expect.poll(async () => (await app.callsOf("disconnect")).length).toBe(1);
    expect(await page.locator(".app").count()).toBe(1);
    await link.click();
    await page.getByRole("heading", { name: "Bon retour" }).waitFor();
    // The subscriptions end with the main screen.
    await expect.poll(async () => (await app.callsOf("event.unlisten")).length).toBe(3);
    await page.close();
  });
});

