import { describe, expect, it } from "vitest";
import { DRAW_INTERVAL_MS, SyncFeed, type DrawPacer, type SyncNews, type SyncFeedSources } from "../../src/lib/syncFeed";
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

/** A clock, timers and a visibility that the test moves by hand. */
function manualPacer() {
  let now = 0;
  let hidden = false;
  const timers: { at: number; run: () => void; live: boolean }[] = [];
  const shown = new Set<() => void>();
  const pacer: DrawPacer = {
    now: () => now,
    later: (run, ms) => {
      const timer = { at: now + ms, run, live: true };
      timers.push(timer);
      return () => (timer.live = false);
    },
    hidden: () => hidden,
    onShown: (run) => (shown.add(run), () => shown.delete(run)),
  };
  return {
    pacer,
    advance(ms: number) {
      now += ms;
      for (const timer of timers.filter((t) => t.live && t.at <= now)) {
        timer.live = false;
        timer.run();
      }
    },
    hide: () => (hidden = true),
    show: () => ((hidden = false), [...shown].forEach((run) => run())),
    liveTimers: () => timers.filter((t) => t.live).length,
  };
}

function started() {
  const f = fakeSources();
  const clock = manualPacer();
  const draws: SyncNews[] = [];
  const feed = new SyncFeed(f.sources, (n) => draws.push(n), clock.pacer);
  feed.start();
  return { ...f, feed, clock, draws, news: () => feed.current };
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

  it.each([
    [[3], ["f2", "f1", "f0"]],
    [[120, 5], ["f124", "f123"]],
    [[201], ["f200", "f199"]],
    [[450], ["f449", "f448"]],
    [[40, 40], ["f79", "f78"]],
  ])("keeps the newest 50 activities in order when %j arrive between two readings", (bursts, head) => {
    const s = started();
    let next = 0;
    for (const count of bursts) {
      for (let i = 0; i < count; i++) s.handlers.activity!(activity(next++));
      s.news();
    }
    const names = s.news().activity.map((a) => a.name);
    const expected = Array.from({ length: Math.min(next, 50) }, (_, i) => `f${next - 1 - i}`);
    expect(names).toEqual(expected);
    expect(names.slice(0, head.length)).toEqual(head);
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

  it("draws at once, then at most once per interval with the latest news", () => {
    const s = started();
    s.handlers.activity!(activity(0));
    expect(s.draws.map((d) => d.activity.length)).toEqual([1]);
    for (let i = 1; i <= 30; i++) s.handlers.activity!(activity(i));
    s.handlers.progress!(progress);
    s.clock.advance(DRAW_INTERVAL_MS - 1);
    expect(s.draws).toHaveLength(1);
    s.clock.advance(1);
    expect(s.draws).toHaveLength(2);
    expect(s.draws[1].activity[0].name).toBe("f30");
    expect(s.draws[1].progress).toEqual(progress);
    // nothing new, nothing drawn
    s.clock.advance(10 * DRAW_INTERVAL_MS);
    expect(s.draws).toHaveLength(2);
    // a quiet spell long enough: the next event is drawn at once again
    s.handlers.activity!(activity(31));
    expect(s.draws).toHaveLength(3);
  });

  it("draws a status at once, with the activity that waited", () => {
    const s = started();
    s.handlers.activity!(activity(0));
    s.handlers.activity!(activity(1));
    s.handlers.status!(idle);
    expect(s.draws).toHaveLength(2);
    expect(s.draws[1].status).toEqual(idle);
    expect(s.draws[1].activity.map((a) => a.name)).toEqual(["f1", "f0"]);
    expect(s.clock.liveTimers()).toBe(0);
  });

  it("draws nothing while hidden and the latest news once shown", () => {
    const s = started();
    s.clock.hide();
    s.handlers.status!(syncing);
    for (let i = 0; i < 20; i++) s.handlers.activity!(activity(i));
    s.handlers.progress!(progress);
    s.clock.advance(10 * DRAW_INTERVAL_MS);
    expect(s.draws).toHaveLength(0);
    s.clock.show();
    expect(s.draws).toHaveLength(1);
    expect(s.draws[0]).toEqual(s.feed.current);
    expect(s.draws[0].activity).toHaveLength(20);
    // shown again with nothing new: no drawing
    s.clock.hide();
    s.clock.show();
    expect(s.draws).toHaveLength(1);
  });

  it("while the page moves, holds every drawing but a status for the next step", () => {
    const f = fakeSources();
    const clock = manualPacer();
    let steps: (() => void)[] = [];
    const pacer: DrawPacer = {
      ...clock.pacer,
      aligned: () => true,
      later: (run) => {
        steps.push(run);
        return () => (steps = steps.filter((s) => s !== run));
      },
    };
    const draws: SyncNews[] = [];
    const feed = new SyncFeed(f.sources, (n) => draws.push(n), pacer);
    feed.start();
    const step = () => {
      const due = steps;
      steps = [];
      due.forEach((run) => run());
    };
    f.handlers.activity!(activity(0));
    f.handlers.progress!(progress);
    clock.advance(10 * DRAW_INTERVAL_MS);
    expect(draws).toHaveLength(0);
    step();
    expect(draws).toHaveLength(1);
    expect(draws[0].progress).toEqual(progress);
    step();
    expect(draws).toHaveLength(1);
    // a status does not wait, and takes what waited with it
    f.handlers.activity!(activity(1));
    f.handlers.status!(idle);
    expect(draws).toHaveLength(2);
    expect(draws[1].activity.map((a) => a.name)).toEqual(["f1", "f0"]);
    expect(steps).toHaveLength(0);
  });

  it("draws nothing after it stopped", () => {
    const s = started();
    s.handlers.activity!(activity(0));
    s.handlers.activity!(activity(1));
    s.feed.stop();
    s.clock.advance(DRAW_INTERVAL_MS);
    s.clock.show();
    expect(s.draws).toHaveLength(1);
  });
});
