import { describe, expect, it } from "vitest";
import type { Replies } from "./harness";
import { useApp } from "./app";
import { connectedReplies, session } from "./fixtures";

const { open } = useApp();

/** The usual replies (and these instead) for a page whose session is signed out. */
const signedOut = (overrides: Replies = {}) =>
  connectedReplies({
    get_session: { ok: session({ connected: false, username: "ana@atelier-nord.fr", org: null }) },
    ...overrides,
  });

describe("login screen", () => {
  it("is prefilled with the session's user name and matches the look", async () => {
    const app = await open(signedOut());
    const { page } = app;
    await page.getByRole("heading", { name: "Bon retour" }).waitFor();
    expect(await page.locator('input[type="email"]').inputValue()).toBe("ana@atelier-nord.fr");
    expect(await page.locator(".login-sub").textContent()).toBe(
      "Connectez votre drive avec le jeton généré dans Vantorel.",
    );
    expect(await page.locator(".field-head .btn-link").textContent()).toBe("Où le trouver\u00a0?");
    expect(await page.locator(".login-foot").textContent()).toContain("Le jeton se génère dans Vantorel\u00a0: ");
    expect(await page.locator("#login-token").getAttribute("placeholder")).toBe("\u2022".repeat(16));
    // The font files load under the page's policy.
    await page.evaluate(() => document.fonts.ready);
    expect(await page.evaluate(() => document.fonts.check('600 14px "Montserrat"', "Bon retour"))).toBe(true);
    await app.screenshot("login");
    expect(app.problems).toEqual([]);
    await page.close();
  });

  it.each([
    ["an address without a dot after @", "ana@local", "abc", "Entrez une adresse e-mail valide."],
    ["a blank token", "ana@atelier-nord.fr", "    ", "Collez le jeton généré dans Vantorel."],
  ])("refuses %s locally and sends nothing", async (_label, email, token, message) => {
    const app = await open(signedOut());
    const { page } = app;
    await page.locator('input[type="email"]').fill(email);
    await page.locator("#login-token").fill(token);
    await page.getByRole("button", { name: "Connecter mon drive" }).click();
    await expect.poll(() => page.locator(".alert-error").textContent()).toBe(message);
    expect(await app.callsOf("connect_with_token")).toEqual([]);
    // Typing clears the error.
    await page.locator("#login-token").type("x");
    expect(await page.locator(".alert-error").count()).toBe(0);
    await page.close();
  });

  it("shows its own sentence when the token is refused as unauthorized", async () => {
    const app = await open(
      signedOut({ connect_with_token: { err: { code: "unauthorized", message: "Jeton refusé par le serveur." } } }),
    );
    const { page } = app;
    await page.locator('input[type="email"]').fill("  ana@atelier-nord.fr ");
    await page.locator("#login-token").fill(" tok-123 ");
    await page.locator("#login-token").press("Enter");
    await expect
      .poll(() => page.locator(".alert-error").textContent())
      .toBe("E-mail ou jeton refusé. Vérifiez que le jeton n'a pas été révoqué.");
    // Spaces around the address pass the check (an e-mail input drops them from
    // its value by itself); the token is sent as typed, the command trims it.
    expect(await app.callsOf("connect_with_token")).toEqual([{ username: "ana@atelier-nord.fr", token: " tok-123 " }]);
    await app.screenshot("login-error");
    await page.close();
  });

  it("shows other failures and the shell's plain-text refusals as they are", async () => {
    const app = await open(
      signedOut({
        connect_with_token: [
          { err: { code: "network", message: "Serveur injoignable : délai dépassé" } },
          { err: "connect_with_token : argument manquant « token »" },
        ],
      }),
    );
    const { page } = app;
    await page.locator("#login-token").fill("tok");
    const submit = page.getByRole("button", { name: "Connecter mon drive" });
    await submit.click();
    await expect.poll(() => page.locator(".alert-error").textContent()).toBe("Serveur injoignable : délai dépassé");
    await submit.click();
    await expect
      .poll(() => page.locator(".alert-error").textContent())
      .toBe("connect_with_token : argument manquant « token »");
    await page.close();
  });

  it("signs in with a valid token and shows the main screen", async () => {
    const app = await open(signedOut({ connect_with_token: { ok: session() } }));
    const { page } = app;
    await page.locator("#login-token").fill("tok-valid");
    await page.getByRole("button", { name: "Connecter mon drive" }).click();
    await page.getByRole("heading", { name: "Accueil" }).waitFor();
    expect(await page.locator(".identity-name").textContent()).toBe("Atelier Nord");
    expect(await page.locator(".avatar").textContent()).toBe("JD");
    await page.close();
  });

  it("keeps every pairing button disabled while the browser pairing is pending, but not the mode button", async () => {
    const app = await open(signedOut({ connect_with_browser: { hold: true } }));
    const { page } = app;
    await page.getByRole("button", { name: "Se connecter avec mon compte Vantorel" }).click();
    expect(await page.locator(".login-sub").textContent()).toBe("Connectez-vous à votre espace Vantorel.");
    await page.getByRole("button", { name: "Se connecter avec Vantorel" }).click();
    await page.getByText("En attente du navigateur…").waitFor();
    for (const name of ["Continuer avec Google", "Apple", "Microsoft", "En attente du navigateur…"]) {
      expect(await page.getByRole("button", { name }).isDisabled(), name).toBe(true);
    }
    expect(await page.getByRole("button", { name: "Utiliser un jeton de montage" }).isEnabled()).toBe(true);
    await app.screenshot("login-browser-pending");
    expect(await app.callsOf("connect_with_browser")).toEqual([{}]);
    await app.release("connect_with_browser", { err: { code: "other", message: "La connexion a expiré." } });
    await expect.poll(() => page.locator(".alert-error").textContent()).toBe("La connexion a expiré.");
    // Switching mode clears the error.
    await page.getByRole("button", { name: "Utiliser un jeton de montage" }).click();
    expect(await page.locator(".alert-error").count()).toBe(0);
    await page.close();
  });
  it("says the keyring is locked instead of looking signed out, and signs in when the session comes back", async () => {
    const locked = "Trousseau système inaccessible : Couldn't access platform secure storage: the default collection is locked";
    const app = await open(
      connectedReplies({
        get_session: {
          ok: session({ connected: false, username: "ana@atelier-nord.fr", org: null, keychainError: locked }),
        },
      }),
    );
    const { page } = app;
    await page.getByRole("heading", { name: "Bon retour" }).waitFor();
    await expect.poll(() => page.locator(".alert-error").textContent()).toBe(locked);
    // The session restored once the keyring opens reaches the page without a reload.
    await app.event("session:changed", session({ username: "ana@atelier-nord.fr" }));
    await page.getByRole("heading", { name: "Accueil" }).waitFor();
    expect(await app.callsOf("connect_with_token")).toEqual([]);
    await page.close();
  });
});
