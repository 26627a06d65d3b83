import { motion } from "./motion";
import type { Activity, Progress, SyncStatus } from "./types";

export const ACTIVITY_LIMIT = 50;

export interface SyncFeedSources {
  onSyncStatus(handler: (status: SyncStatus) => void): Promise<() => void>;
  onSyncActivity(handler: (activity: Activity) => void): Promise<() => void>;
  onSyncProgress(handler: (progress: Progress) => void): Promise<() => void>;
  getSyncStatus(): Promise<SyncStatus>;
}

export interface SyncNews {
  status: SyncStatus;
  activity: readonly Activity[];
  progress: Progress | null;
}

export const INITIAL_STATUS: SyncStatus = { phase: "disabled", message: null, lastSync: null };

/** The shortest time between two drawings of the news for activities and progress. */
export const DRAW_INTERVAL_MS = 100;

/** When the page may draw: its clock, its timers and whether it is shown. */
export interface DrawPacer {
  now(): number;
  /** Runs `run` after `ms`; the answer cancels it. */
  later(run: () => void, ms: number): () => void;
  /**
   * True while drawings are held for the page's next step of motion: `later` then runs at
   * that step (in the same update as the busy dot's pulse) rather than after `ms`, and a
   * drawing that could come at once waits for it too.
   */
  aligned?(): boolean;
  hidden(): boolean;
  /** Calls `run` each time the page is shown again; the answer ends that. */
  onShown(run: () => void): () => void;
}

export const pagePacer: DrawPacer = {
  now: () => performance.now(),
  later: (run, ms) => {
    const atPulse = motion.atPulse(run);
    if (atPulse) return atPulse;
    const timer = setTimeout(run, ms);
    return () => clearTimeout(timer);
  },
  aligned: () => motion.running,
  hidden: () => typeof document !== "undefined" && document.hidden,
  onShown: (run) => {
    if (typeof document === "undefined") return () => {};
    const changed = () => {
      if (!document.hidden) run();
    };
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  },
};

/**
 * Holds the sync news of one signed-in screen; lives on events after a single status request.
 * `current` follows every event at once, while `onChange` (a drawing of the screen) comes at
 * most once per DRAW_INTERVAL_MS for activities and progress, at once for a status, and not
 * at all while the page is hidden: a transfer of many files sends far more events than a
 * screen can show, and a hidden page draws the latest news once it is shown again. While the
 * page moves (a pass runs), activities and progress wait for its next step (`aligned`).
 */
export class SyncFeed {
  private news: SyncNews = { status: INITIAL_STATUS, activity: [], progress: null };
  /** Activities not yet in `news`, oldest first: a transfer sends one per file, and the
   *  list is rebuilt only when someone reads it, at most once per drawing. */
  private unread: Activity[] = [];
  private unsubscribers: (() => void)[] = [];
  private stopped = false;
  private pending = false;
  private lastDrawn = -Infinity;
  private cancelDraw: (() => void) | null = null;

  constructor(
    private readonly sources: SyncFeedSources,
    private readonly onChange: (news: SyncNews) => void,
    private readonly pacer: DrawPacer = pagePacer,
  ) {}

  get current(): SyncNews {
    if (this.unread.length > 0) {
      const newest = this.unread.slice(-ACTIVITY_LIMIT).reverse();
      this.unread = [];
      this.news = { ...this.news, activity: newest.concat(this.news.activity).slice(0, ACTIVITY_LIMIT) };
    }
    return this.news;
  }

  start(): void {
    this.unsubscribers.push(this.pacer.onShown(() => this.draw()));
    this.keep(this.sources.onSyncStatus((s) => this.applyStatus(s)));
    this.keep(
      this.sources.onSyncActivity((a) => {
        if (this.stopped) return;
        this.unread.push(a);
        // Only the newest ACTIVITY_LIMIT can ever be shown; the rest is dropped in bulk.
        if (this.unread.length >= 4 * ACTIVITY_LIMIT) this.unread = this.unread.slice(-ACTIVITY_LIMIT);
        this.update({});
      }),
    );
    this.keep(this.sources.onSyncProgress((p) => this.update({ progress: p })));
    this.sources.getSyncStatus().then(
      (s) => this.applyStatus(s),
      () => {},
    );
  }

  stop(): void {
    this.stopped = true;
    this.cancelDraw?.();
    this.cancelDraw = null;
    for (const un of this.unsubscribers) un();
    this.unsubscribers = [];
  }

  private keep(subscription: Promise<() => void>): void {
    subscription.then(
      (un) => {
        // A subscription that completes after the screen went is ended at once.
        if (this.stopped) un();
        else this.unsubscribers.push(un);
      },
      () => {},
    );
  }

  private applyStatus(status: SyncStatus): void {
    this.update(status.phase === "syncing" ? { status } : { status, progress: null }, true);
  }

  private update(change: Partial<SyncNews>, now = false): void {
    if (this.stopped) return;
    if (change.status !== undefined || change.progress !== undefined) this.news = { ...this.news, ...change };
    this.pending = true;
    if (this.pacer.hidden()) return;
    if (this.cancelDraw) {
      if (!now) return;
      this.cancelDraw();
      this.cancelDraw = null;
    }
    const wait = now ? 0 : this.lastDrawn + DRAW_INTERVAL_MS - this.pacer.now();
    if (wait <= 0 && (now || !this.pacer.aligned?.())) {
      this.draw();
    } else {
      this.cancelDraw = this.pacer.later(() => {
        this.cancelDraw = null;
        this.draw();
      }, Math.max(wait, 0));
    }
  }

  private draw(): void {
    if (!this.pending || this.stopped || this.pacer.hidden()) return;
    this.pending = false;
    this.lastDrawn = this.pacer.now();
    this.onChange(this.current);
  }
}
