import { describe, expect, it } from "vitest";
import { checkForUpdate, installUpdate, type DownloadMessage, type UpdateState } from "../../src/lib/updater";

function plugin(messages: DownloadMessage[], opts: { fail?: unknown; restartFails?: unknown } = {}) {
  let restarted = false;
  return {
    get restarted() {
      return restarted;
    },
    check: async () => null,
    async downloadAndInstall(onEvent: (m: DownloadMessage) => void) {
      for (const m of messages) onEvent(m);
      if (opts.fail) throw opts.fail;
    },
    async restart() {
      if (opts.restartFails) throw opts.restartFails;
      restarted = true;
    },
  };
}

describe("installUpdate", () => {
  it("reports whole percents of a known size, then installed, then restarts", async () => {
    const states: UpdateState[] = [];
    const p = plugin([
      { kind: "started", contentLength: 1000 },
      { kind: "progress", chunkLength: 333 },
      { kind: "progress", chunkLength: 333 },
      { kind: "progress", chunkLength: 334 },
      { kind: "finished" },
    ]);
    await installUpdate(p, (s) => states.push(s));
    expect(states).toEqual([
      { kind: "installing", progress: null },
      { kind: "installing", progress: 33 },
      { kind: "installing", progress: 67 },
      { kind: "installing", progress: 100 },
      { kind: "installed" },
    ]);
    expect(p.restarted).toBe(true);
  });

  it("shows no percent when the size is unknown", async () => {
    const states: UpdateState[] = [];
    await installUpdate(
      plugin([{ kind: "started", contentLength: null }, { kind: "progress", chunkLength: 10 }, { kind: "finished" }]),
      (s) => states.push(s),
    );
    expect(states.slice(0, 2)).toEqual([
      { kind: "installing", progress: null },
      { kind: "installing", progress: null },
    ]);
    expect(states.at(-1)).toEqual({ kind: "installed" });
  });

  it.each([
    ["download", { fail: "signature invalide" }],
    ["restart", { restartFails: new Error("redémarrage impossible") }],
  ])("a failing %s ends in error with its message", async (_label, opts) => {
    const states: UpdateState[] = [];
    await installUpdate(plugin([{ kind: "finished" }], opts), (s) => states.push(s));
    const last = states.at(-1)!;
    expect(last.kind).toBe("error");
    expect(last.kind === "error" && last.message).toMatch(/signature invalide|redémarrage impossible/);
  });
});

describe("checkForUpdate", () => {
  it.each([
    ["an update", async () => ({ version: "0.3.0" }), { kind: "available", update: { version: "0.3.0" } }],
    ["none", async () => null, { kind: "current" }],
    ["a failure", async () => Promise.reject({ code: "other", message: "hors ligne" }), { kind: "error", message: "hors ligne" }],
  ])("%s", async (_label, check, final) => {
    const states: UpdateState[] = [];
    await checkForUpdate({ check, downloadAndInstall: async () => {}, restart: async () => {} }, (s) => states.push(s));
    expect(states).toEqual([{ kind: "checking" }, final]);
  });
});
