import { describe, expect, it } from "vitest";
import type { Replies } from "./harness";
import { openEquipe, row, toastTexts, useApp } from "./app";
import { file, session, zone } from "./fixtures";

const { signedIn } = useApp();

/** A signed-in page showing the rows of the "Equipe" zone. */
async function inEquipe(overrides: Replies = {}) {
  const app = await signedIn(overrides);
  await openEquipe(app);
  return app;
}

describe("folder browser", () => {
  it("lists a zone, walks into a folder and back by the breadcrumbs", async () => {
    const app = await inEquipe();
    const { page } = app;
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
    const app = await inEquipe();
    const { page } = app;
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
    const app = await inEquipe({ create_folder: { ok: null } });
    const { page } = app;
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
    const app = await inEquipe();
    const { page } = app;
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
    const app = await inEquipe({ rename_entry: { ok: null } });
    const { page } = app;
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
    const app = await inEquipe({ "dialog.message": [{ ok: false }, { ok: true }], delete_entry: { ok: null } });
    const { page } = app;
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
    // A folder is named as one, with its final "/".
    expect(await app.callsOf("delete_entry")).toEqual([{ path: "/Equipe/Projets/" }]);
    // An action button never opens its row.
    expect((await app.callsOf("list_dir")).map((a) => a.path)).toEqual(["/Equipe", "/Equipe"]);
    await page.close();
  });

  it("stops an upload at the first failure: no success toast and no refresh", async () => {
    const app = await inEquipe({
      "dialog.open": [{ ok: ["/tmp/a.pdf", "/tmp/b.pdf", "/tmp/c.pdf"] }, { ok: "/tmp/d.pdf" }, { ok: null }],
      upload_file: [
        { ok: "/Equipe/a.pdf" },
        { err: { code: "quota_exceeded", message: "Espace de stockage plein." } },
        { ok: "/Equipe/d.pdf" },
      ],
    });
    const { page } = app;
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
    const app = await inEquipe({ download_file: { hold: true } });
    const { page } = app;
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
    const app = await inEquipe({
      open_file: [{ ok: "/tmp/apercu/Plan.pdf" }, { err: { code: "not_found", message: "Élément introuvable." } }],
    });
    const { page } = app;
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
    const app = await inEquipe({ open_file: { err: { code: "unauthorized", message: "Jeton refusé." } } });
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
    const app = await inEquipe({ rename_entry: { ok: null } });
    const { page } = app;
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
    const app = await inEquipe({
      get_session: { ok: session({ syncZone: null }) },
      list_zones: { ok: [zone("/Lecture", false), zone("/Equipe", true)] },
      set_sync_zone: { hold: true },
    });
    const { page } = app;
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
    const app = await inEquipe({ list_dir: { ok: big } });
    const { page } = app;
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

describe("scrolling a large folder", () => {
  it("lets go of a focused row button once its entry scrolls away", async () => {
    const big = Array.from({ length: 2000 }, (_, i) => file("/Equipe", `fichier-${String(i).padStart(4, "0")}.txt`, i));
    const app = await inEquipe({ list_dir: { ok: big } });
    const { page } = app;
    await row(app, "fichier-0000.txt").getByTitle("Détails").focus();
    const focusedRow = () =>
      page.evaluate(() => (document.activeElement?.closest(".table-row") as HTMLElement | null)?.dataset.path ?? null);
    expect(await focusedRow()).toBe("/Equipe/fichier-0000.txt");
    for (const share of [0.25, 0.5, 1]) {
      await page.locator(".content").evaluate((el, s) => (el.scrollTop = el.scrollHeight * s), share);
      await expect.poll(() => row(app, "fichier-0000.txt").count()).toBe(0);
      expect(await focusedRow()).toBeNull();
    }
    await row(app, "fichier-1999.txt").waitFor();
    await page.close();
  });
});

describe("details drawer", () => {
  it("shows the entry, its local copy and shares behind itself", async () => {
    const app = await inEquipe({ get_session: { ok: session({ syncZone: "/Equipe" }) } });
    const { page } = app;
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
    const app = await inEquipe({ download_file: { ok: "/home/jean/Vantorel/Plan.pdf" } });
    const { page } = app;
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
    const app = await inEquipe();
    const { page } = app;
    await row(app, "Projets").getByTitle("Détails").click();
    const drawer = page.locator(".drawer");
    expect(await drawer.locator(".drawer-actions").count()).toBe(0);
    expect(await drawer.locator(".meta-row > span:first-child").allTextContents()).toEqual([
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
