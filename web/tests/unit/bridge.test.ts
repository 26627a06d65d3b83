import { beforeAll, beforeEach, describe, expect, it } from "vitest";

type Reply = { ok: unknown } | { err: unknown };
type Sent = { cmd: string; args: Record<string, unknown> };

// The bridge module installs its receiver on `window` when it loads.
const win: Record<string, any> = {};
let sent: Sent[] = [];
let answer: (m: Sent) => Promise<Reply> = async () => ({ ok: null });
// When set, sent as the shell's answer instead of the reply's text.
let raw: unknown = undefined;
let bridge: typeof import("../../src/bridge");

beforeAll(async () => {
  (globalThis as any).window = win;
  // Like the real shell, the fake one answers with the reply's JSON text.
  win.webkit = {
    messageHandlers: { vantorel: { postMessage: (m: Sent) => (sent.push(m), answer(m).then((r) => raw ?? JSON.stringify(r))) } },
  };
  bridge = await import("../../src/bridge");
});

beforeEach(() => {
  raw = undefined;
  sent = [];
  answer = async () => ({ ok: null });
});

describe("invoke", () => {
  it.each([
    ["resolves with ok", { ok: [1, 2] }, { resolves: [1, 2] }],
    ["rejects with an error object as it is", { err: { code: "not_found", message: "x" } }, { rejects: { code: "not_found", message: "x" } }],
    ["rejects with the shell's plain text", { err: "opération non autorisée : dialog.save" }, { rejects: "opération non autorisée : dialog.save" }],
  ])("%s", async (_label, reply, outcome) => {
    answer = async () => reply as Reply;
    const call = bridge.invoke("list_dir", { path: "/A" });
    if ("resolves" in outcome) await expect(call).resolves.toEqual(outcome.resolves);
    else await expect(call).rejects.toEqual(outcome.rejects);
    expect(sent).toEqual([{ cmd: "list_dir", args: { path: "/A" } }]);
  });

  it.each([
    ["a session", '{"ok":{"connected":false,"username":null,"org":null,"webdavUrl":"w","appUrl":"a","deviceName":"d","syncRoot":null,"syncZone":null,"notifications":true}}', "ok"],
    ["an error", '{"err":{"code":"not_connected","message":"Non connecté."}}', "err"],
  ])("keeps the key order of %s as the native side wrote it", async (_label, text, side) => {
    raw = text;
    const expected = Object.keys(JSON.parse(text)[side]);
    const got = await bridge.invoke("get_session").then((v) => v, (e) => e);
    expect(Object.keys(got as object)).toEqual(expected);
    expect(JSON.stringify(got)).toBe(JSON.stringify(JSON.parse(text)[side]));
  });

  it.each([
    ["an object instead of text", { ok: 1 }],
    ["text that is not JSON", "{ok"],
    ["JSON without ok or err", '{"value":1}'],
  ])("refuses %s", async (_label, answerSent) => {
    raw = answerSent;
    await expect(bridge.invoke("get_session")).rejects.toBe("réponse native illisible");
  });

  it("turns a rejected message into its text and sends {} without arguments", async () => {
    answer = () => Promise.reject(new Error("origine refusée"));
    await expect(bridge.invoke("get_session")).rejects.toBe("origine refusée");
    expect(sent).toEqual([{ cmd: "get_session", args: {} }]);
  });
});

describe("listen", () => {
  it("delivers the payload to each listener until it unsubscribes", async () => {
    let nextId = 40;
    answer = async (m) => (m.cmd === "event.listen" ? { ok: ++nextId } : { ok: null });
    const a: unknown[] = [];
    const b: unknown[] = [];
    const unA = await bridge.listen("sync:status", (m) => a.push(m.payload));
    await bridge.listen("sync:status", (m) => b.push(m.payload));
    win.__vantorelBridge.event("sync:status", { phase: "idle" });
    win.__vantorelBridge.event("sync:progress", { done: 1 });
    unA();
    unA();
    win.__vantorelBridge.event("sync:status", { phase: "error" });
    expect(a).toEqual([{ phase: "idle" }]);
    expect(b).toEqual([{ phase: "idle" }, { phase: "error" }]);
    expect(sent.filter((m) => m.cmd !== "event.listen")).toEqual([
      { cmd: "event.unlisten", args: { event: "sync:status", id: 41 } },
    ]);
  });

  it("drops the handler when the subscription is refused", async () => {
    answer = async () => ({ err: "opération non autorisée : event.listen" });
    const got: unknown[] = [];
    await expect(bridge.listen("sync:activity", (m) => got.push(m))).rejects.toBe("opération non autorisée : event.listen");
    win.__vantorelBridge.event("sync:activity", {});
    expect(got).toEqual([]);
  });
});

describe("plugin helpers", () => {
  it("streams the updater's messages through a channel that closes afterwards", async () => {
    let channelId = -1;
    answer = async (m) => {
      channelId = m.args.onEvent as number;
      win.__vantorelBridge.channel(channelId, { kind: "started", contentLength: 10 });
      win.__vantorelBridge.channel(channelId, { kind: "finished" });
      return { ok: null };
    };
    const got: unknown[] = [];
    await bridge.updater.downloadAndInstall((m) => got.push(m));
    win.__vantorelBridge.channel(channelId, { kind: "progress", chunkLength: 1 });
    expect(got).toEqual([{ kind: "started", contentLength: 10 }, { kind: "finished" }]);
    expect(sent[0].cmd).toBe("updater.download_and_install");
  });

  it("sends the picker's starting folder only when there is one", async () => {
    await bridge.openDialog({ directory: true, multiple: false, title: "T" });
    await bridge.openDialog({ directory: false, multiple: true, title: "U", defaultPath: "/home/a" });
    expect(sent.map((m) => m.args)).toEqual([
      { directory: true, multiple: false, title: "T" },
      { directory: false, multiple: true, title: "U", defaultPath: "/home/a" },
    ]);
  });

  it("confirms a message box only on true and ignores a failing opener", async () => {
    answer = async () => ({ ok: false });
    expect(await bridge.messageBox("m", "t", "warning")).toBe(false);
    answer = async () => ({ ok: true });
    expect(await bridge.messageBox("m", "t", "warning")).toBe(true);
    answer = async () => ({ err: "hors périmètre" });
    expect(() => bridge.openUrl("file:///etc/passwd")).not.toThrow();
    expect(sent.at(-1)).toEqual({ cmd: "opener.open_url", args: { url: "file:///etc/passwd" } });
  });
});
