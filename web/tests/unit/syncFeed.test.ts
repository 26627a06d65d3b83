import { describe, expect, it } from "vitest";
import { SyncFeed, type SyncNews, type SyncFeedSources } from "../../src/lib/syncFeed";
import type { Activity, Progress, SyncStatus } from "../../src/lib/types";

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Sources whose subscriptions and status answer the test completes by hand. */
function fakeSources() {
  const handlers: { status?: (s: SyncStatus) => void; activity?: (a: Activity) => void; progress?: (p: Progress) => void } = {};
  const subs = { status: deferred<() => void>(), activity: deferred<() => void>(), progress: deferred<() => void>() };
  const unsubscribed: string[] = [];
  const statusAnswer = deferred<SyncStatus>();
  const sources: SyncFeedSources = {
    onSyncStatus: (h) => ((handlers.status = h), subs.status.promise),
    onSyncActivity: (h) => ((handlers.activity = h), subs.activity.promise),
    onSyncProgress: (h) => ((handlers.progress = h), subs.progress.promise),
    getSyncStatus: () => statusAnswer.promise,
  };
  const completeSubscriptions = () => {
    subs.status.resolve(() => unsubscribed.push("status"));
    subs.activity.resolve(() => unsubscribed.push("activity"));
    subs.progress.resolve(() => unsubscribed.push("progress"));
  };
  return { sources, handlers, completeSubscriptions, unsubscribed, statusAnswer };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const idle: SyncStatus = { phase: "idle", message: null, lastSync: 1_700_000_000 };
const syncing: SyncStatus = { phase: "syncing", message: null, lastSync: null };
const progress: Progress = { name: "a.pdf", direction: "up", done: 10, total: 100 };
const activity = (i: number): Activity => ({ kind: "uploaded", name: `f${i}`, path: `/Z/f${i}`, at: 1_700_000_000 + i });

function started() {
  const f = fakeSources();
  let news: SyncNews | null = null;
  const feed = new SyncFeed(f.sources, (n) => (news = n));
  feed.start();
  return { ...f, feed, news: () => news ?? feed.current };
}

describe("SyncFeed", () => {
  it("starts disabled with no activity and no progress", () => {
    const { news } = started();
    expect(news()).toEqual({ status: { phase: "disabled", message: null, lastSync: null }, activity: [], progress: null });
  });

  it("takes the status answer even when an event came first", async () => {
    const s = started();
    s.handlers.status!(syncing);
    s.statusAnswer.resolve(idle);
    await tick();
    expect(s.news().status).toEqual(idle);
  });

  it("keeps a progress while syncing and clears it on idle or error", () => {
    const s = started();
    s.handlers.status!(syncing);
    s.handlers.progress!(progress);
    s.handlers.status!(syncing);
    expect(s.news().progress).toEqual(progress);
    s.handlers.status!(idle);
    expect(s.news().progress).toBeNull();
    s.handlers.progress!(progress);
    s.handlers.status!({ phase: "error", message: "x", lastSync: null });
    expect(s.news().progress).toBeNull();
  });

  it("keeps the newest 50 activities, newest first", () => {
    const s = started();
    for (let i = 0; i < 51; i++) s.handlers.activity!(activity(i));
    const list = s.news().activity;
    expect(list).toHaveLength(50);
    expect(list[0].name).toBe("f50");
    expect(list[49].name).toBe("f1");
  });

  it("cancels its subscriptions when stopped", async () => {
    const s = started();
    s.completeSubscriptions();
    await tick();
    s.feed.stop();
    expect(s.unsubscribed.sort()).toEqual(["activity", "progress", "status"]);
  });

  it("cancels subscriptions that complete after it stopped and drops a late status", async () => {
    const s = started();
    s.feed.stop();
    s.completeSubscriptions();
    s.statusAnswer.resolve(idle);
    await tick();
    expect(s.unsubscribed.sort()).toEqual(["activity", "progress", "status"]);
    expect(s.news().status.phase).toBe("disabled");
  });

  it("ignores a refused status request", async () => {
    const s = started();
    s.statusAnswer.reject({ code: "state", message: "x" });
    await tick();
    expect(s.news().status.phase).toBe("disabled");
  });
});
