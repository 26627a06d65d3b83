import { describe, expect, it } from "vitest";
import type { AppPage, Replies } from "./harness";
import { useApp } from "./app";
import { NOW, ZONES as ZONES_FOR_HOME, connectedReplies, session, zone } from "./fixtures";

const { open, signedIn } = useApp();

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
    const app = await open(
      connectedReplies({ list_zones: { err: { code: "unauthorized", message: "Jeton refusé." } } }),
    );
    await app.page.getByRole("heading", { name: "Bon retour" }).waitFor();
    expect(await app.page.locator('input[type="email"]').inputValue()).toBe("jean.dupont@atelier-nord.fr");
    await app.page.close();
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
    // while the dot pulses, news is drawn with its next step
    await expect.poll(() => page.locator(".meter > div").evaluate((el) => (el as HTMLElement).style.width)).toBe("0%");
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

  it("turns the spinner and pulses the dot only while a pass runs", async () => {
    const app = await signedIn();
    const { page } = app;
    await page.locator(".zone-card").first().waitFor();
    const dot = page.locator(".sidebar .dot").first();
    const opacity = () => dot.evaluate((el) => (el as HTMLElement).style.opacity);
    const turn = () => page.locator(".topbar .spinner").evaluate((el) => (el as HTMLElement).style.transform);
    expect(await opacity()).toBe("");
    await app.event("sync:status", { phase: "syncing", message: null, lastSync: null });
    await expect.poll(opacity).not.toBe("");
    const first = await opacity();
    await expect.poll(opacity).not.toBe(first);
    const angle = await turn();
    await expect.poll(turn).not.toBe(angle);
    await app.event("sync:status", { phase: "idle", message: "À jour", lastSync: NOW });
    await expect.poll(() => page.locator(".topbar .spinner").count()).toBe(0);
    expect(await dot.getAttribute("class")).toBe("dot");
    expect(await opacity()).toBe("");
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

