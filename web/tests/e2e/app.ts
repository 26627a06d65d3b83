import { afterAll, beforeAll } from "vitest";
import { launch, openApp, serveDist, type AppPage, type Browser, type Replies, type StaticServer } from "./harness";
import { connectedReplies } from "./fixtures";

export interface App {
  /** A new page of the interface, answered by these scripted replies. */
  open(replies: Replies): Promise<AppPage>;
  /** A new page signed in with the usual replies (and these instead), once the main screen shows. */
  signedIn(overrides?: Replies): Promise<AppPage>;
}

/**
 * The browser and the server of the built interface that the tests of one file
 * share: call it at the top of the file; both start before its first test and
 * close after its last.
 */
export function useApp(): App {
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
  const open = (replies: Replies) => openApp(browser, server, replies);
  return {
    open,
    signedIn: async (overrides = {}) => {
      const app = await open(connectedReplies(overrides));
      await app.page.locator(".app").waitFor();
      return app;
    },
  };
}

/** Opens the "Equipe" zone from the home page and waits for its rows. */
export async function openEquipe(app: AppPage) {
  await app.page.locator(".zone-card", { hasText: "Equipe" }).click();
  await app.page.locator(".table-row").first().waitFor();
}

/** The row of the entry named exactly `name`. */
export const row = (app: AppPage, name: string) =>
  app.page.locator(".table-row", { has: app.page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });

export const toastTexts = (app: AppPage) => app.page.locator(".toast .body").allTextContents();
