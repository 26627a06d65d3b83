import { createServer, type Server } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import type { AddressInfo } from "node:net";
import { chromium, type BrowserContext, type Page } from "playwright-core";

const WEB = new URL("../..", import.meta.url).pathname;
const DIST = join(WEB, "dist");
export const RESULTS = join(WEB, "test-results");

/** The page's clock stands still at this time (Unix seconds); timers keep running. */
export const FIXED_NOW = Math.floor(new Date(2026, 5, 15, 14, 30, 0).getTime() / 1000);

// The policy the native shell sends with the page, so a build that needs an
// inline script or a foreign origin fails here too.
const POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self'";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/** Serves dist/ on 127.0.0.1 the way the shell serves its assets: unknown paths get the index page. */
export async function serveDist(): Promise<StaticServer> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(DIST, path));
    if (!file.startsWith(DIST) || !isFile(file)) file = join(DIST, "index.html");
    const type = TYPES[extname(file)] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type };
    if (type.startsWith("text/html")) headers["Content-Security-Policy"] = POLICY;
    res.writeHead(200, headers);
    res.end(readFileSync(file));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

function isFile(path: string): boolean {
  try {
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "vantorel-web-e2e-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 1180, height: 760 },
    locale: "fr-FR",
    timezoneId: "Europe/Paris",
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** One scripted answer of the fake shell. */
export type Reply =
  | { ok: unknown }
  | { err: unknown }
  | { hold: true }
  | { channel: unknown[]; ok: unknown }
  | { byArg: string; map: Record<string, Reply>; otherwise?: Reply };

/** Answers per command: a single reply, or a list used in turn whose last element repeats. */
export type Replies = Record<string, Reply | Reply[]>;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// The argument keys of each native command, as the shell decodes them.
const COMMAND_KEYS: Record<string, string[]> = {
  get_session: [],
  connect_with_token: ["token", "username"],
  connect_with_browser: [],
  disconnect: [],
  list_zones: [],
  list_dir: ["path"],
  open_file: ["path"],
  download_file: ["path"],
  upload_file: ["folder", "localPath"],
  rename_entry: ["from", "to"],
  delete_entry: ["path"],
  create_folder: ["path"],
  sync_now: [],
  get_sync_status: [],
  reveal_sync_root: [],
  set_zone_writable: ["path", "writable"],
  set_sync_root: ["path"],
  set_sync_zone: ["path"],
  set_notifications: ["enabled"],
  set_hosts: ["appUrl", "webdavUrl"],
};

/**
 * Runs inside the page before its own script: stands in for the native
 * message handler, records every call and answers from the scripted replies.
 * Commands called with other keys than the shell expects are refused with a
 * plain text, as the shell does.
 */
function installFakeShell(config: { replies: Replies; keys: Record<string, string[]> }) {
  type AnyReply = Record<string, unknown>;
  const w = window as unknown as Record<string, unknown>;
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const held: { cmd: string; resolve: (r: unknown) => void }[] = [];
  const replies: Record<string, unknown> = config.replies;
  let listenId = 0;
  const clone = (v: unknown) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function pick(cmd: string): AnyReply | undefined {
    const r = replies[cmd];
    if (Array.isArray(r)) return (r.length > 1 ? r.shift() : r[0]) as AnyReply;
    return r as AnyReply | undefined;
  }

  function answer(cmd: string, args: Record<string, unknown>, reply: AnyReply | undefined): Promise<unknown> {
    if (reply === undefined) return Promise.resolve({ err: `commande inconnue : ${cmd}` });
    if ("byArg" in reply) {
      const map = reply.map as Record<string, AnyReply>;
      const key = String(args[reply.byArg as string]);
      return answer(cmd, args, key in map ? map[key] : (reply.otherwise as AnyReply | undefined));
    }
    if (reply.hold) return new Promise((resolve) => held.push({ cmd, resolve }));
    if ("channel" in reply) {
      const id = args.onEvent as number;
      for (const m of reply.channel as unknown[]) (w.__vantorelBridge as any).channel(id, clone(m));
      return Promise.resolve({ ok: clone(reply.ok) });
    }
    return Promise.resolve(clone(reply));
  }

  w.__fake = {
    calls,
    set(cmd: string, reply: unknown) {
      replies[cmd] = reply;
    },
    release(cmd: string, reply: unknown) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      held.splice(i, 1)[0].resolve(clone(reply));
    },
    heldCount: () => held.length,
  };
  w.webkit = {
    messageHandlers: {
      vantorel: {
        // The real shell answers with the reply's JSON text.
        postMessage(message: { cmd: string; args: Record<string, unknown> }) {
          return replyTo(message).then((r) => JSON.stringify(r));
        },
      },
    },
  };

  function replyTo(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown> {
    const args = clone(message.args) ?? {};
    calls.push({ cmd: message.cmd, args });
    if (message.cmd === "event.listen") return Promise.resolve({ ok: ++listenId });
    if (message.cmd === "event.unlisten") return Promise.resolve({ ok: null });
    const expected = config.keys[message.cmd];
    if (expected) {
      const got = Object.keys(args).sort();
      if (got.join(",") !== expected.join(",")) {
        return Promise.resolve({ err: `${message.cmd} : arguments inattendus (${got.join(", ")})` });
      }
    }
    return answer(message.cmd, args, pick(message.cmd));
  }
}

export interface AppPage {
  page: Page;
  /** Every call the page made, in order. */
  calls(): Promise<Call[]>;
  callsOf(cmd: string): Promise<Record<string, unknown>[]>;
  set(cmd: string, reply: Reply | Reply[]): Promise<void>;
  release(cmd: string, reply: Reply): Promise<void>;
  event(name: string, payload: unknown): Promise<void>;
  /** Script errors and refused resources seen so far. */
  problems: string[];
  /** Saves a PNG into test-results/; `height` grows the window first to show a long page whole. */
  screenshot(name: string, height?: number): Promise<void>;
}

export async function openApp(browser: Browser, server: StaticServer, replies: Replies): Promise<AppPage> {
  const page = await browser.context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("requestfailed", (r) => problems.push(`requestfailed: ${r.url()}`));
  await page.clock.setFixedTime(FIXED_NOW * 1000);
  await page.addInitScript(installFakeShell, { replies, keys: COMMAND_KEYS });
  await page.goto(server.url);
  const calls = () => page.evaluate(() => (window as any).__fake.calls as Call[]);
  return {
    page,
    problems,
    calls,
    callsOf: async (cmd) => (await calls()).filter((c) => c.cmd === cmd).map((c) => c.args),
    set: (cmd, reply) => page.evaluate(([c, r]) => (window as any).__fake.set(c, r), [cmd, reply] as const),
    release: (cmd, reply) => page.evaluate(([c, r]) => (window as any).__fake.release(c, r), [cmd, reply] as const),
    event: (name, payload) =>
      page.evaluate(([n, p]) => (window as any).__vantorelBridge.event(n, p), [name, payload] as const),
    screenshot: async (name, height) => {
      mkdirSync(RESULTS, { recursive: true });
      const size = page.viewportSize();
      if (height && size) await page.setViewportSize({ width: size.width, height });
      await page.screenshot({ path: join(RESULTS, `${name}.png`) });
      if (height && size) await page.setViewportSize(size);
    },
  };
}
