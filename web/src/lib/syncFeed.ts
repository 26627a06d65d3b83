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

/** Holds the sync news of one signed-in screen; lives on events after a single status request. */
export class SyncFeed {
  private news: SyncNews = { status: INITIAL_STATUS, activity: [], progress: null };
  private unsubscribers: (() => void)[] = [];
  private stopped = false;

  constructor(
    private readonly sources: SyncFeedSources,
    private readonly onChange: (news: SyncNews) => void,
  ) {}

  get current(): SyncNews {
    return this.news;
  }

  start(): void {
    this.keep(this.sources.onSyncStatus((s) => this.applyStatus(s)));
    this.keep(
      this.sources.onSyncActivity((a) =>
        this.update({ activity: [a, ...this.news.activity].slice(0, ACTIVITY_LIMIT) }),
      ),
    );
    this.keep(this.sources.onSyncProgress((p) => this.update({ progress: p })));
    this.sources.getSyncStatus().then(
      (s) => this.applyStatus(s),
      () => {},
    );
  }

  stop(): void {
    this.stopped = true;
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
    this.update(status.phase === "syncing" ? { status } : { status, progress: null });
  }

  private update(change: Partial<SyncNews>): void {
    if (this.stopped) return;
    this.news = { ...this.news, ...change };
    this.onChange(this.news);
  }
}
