export type ToastKind = "info" | "error";

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const defaultTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const TOAST_LIFETIME_MS = 4000;

/** Toasts in arrival order; each one leaves by itself after its lifetime. */
export class ToastQueue {
  private items: Toast[] = [];
  private nextId = 0;
  private pending = new Map<number, unknown>();
  private disposed = false;

  constructor(
    private readonly onChange: (toasts: readonly Toast[]) => void,
    private readonly timers: Timers = defaultTimers,
  ) {}

  get toasts(): readonly Toast[] {
    return this.items;
  }

  push(message: string, kind: ToastKind = "info"): number {
    const id = this.nextId++;
    // An action that finishes after its screen went has no one to tell.
    if (this.disposed) return id;
    this.items = [...this.items, { id, kind, message }];
    this.pending.set(
      id,
      this.timers.setTimeout(() => {
        this.pending.delete(id);
        this.remove(id);
      }, TOAST_LIFETIME_MS),
    );
    this.onChange(this.items);
    return id;
  }

  dismiss(id: number): void {
    const handle = this.pending.get(id);
    if (handle !== undefined) {
      this.timers.clearTimeout(handle);
      this.pending.delete(id);
    }
    this.remove(id);
  }

  /** Cancels every pending removal; the queue is no longer shown. */
  dispose(): void {
    this.disposed = true;
    for (const handle of this.pending.values()) this.timers.clearTimeout(handle);
    this.pending.clear();
  }

  private remove(id: number): void {
    const next = this.items.filter((t) => t.id !== id);
    if (next.length === this.items.length) return;
    this.items = next;
    this.onChange(this.items);
  }
}
