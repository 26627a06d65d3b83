import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastQueue, type Toast } from "../../src/lib/toasts";

describe("ToastQueue", () => {
  let shown: readonly Toast[];
  let queue: ToastQueue;

  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
    queue = new ToastQueue((t) => (shown = t));
  });
  afterEach(() => vi.useRealTimers());

  it("appends toasts with growing ids and kind info by default, newest last", () => {
    queue.push("un");
    queue.push("deux", "error");
    expect(shown).toEqual([
      { id: 0, kind: "info", message: "un" },
      { id: 1, kind: "error", message: "deux" },
    ]);
  });

  it("removes each toast 4 s after it was pushed", () => {
    queue.push("a");
    vi.advanceTimersByTime(1000);
    queue.push("b");
    vi.advanceTimersByTime(2999);
    expect(shown.map((t) => t.message)).toEqual(["a", "b"]);
    vi.advanceTimersByTime(1);
    expect(shown.map((t) => t.message)).toEqual(["b"]);
    vi.advanceTimersByTime(1000);
    expect(shown).toEqual([]);
  });

  it("dismiss removes at once and leaves the other timers alone", () => {
    const a = queue.push("a");
    vi.advanceTimersByTime(1000);
    queue.push("b");
    queue.dismiss(a);
    expect(shown.map((t) => t.message)).toEqual(["b"]);
    // a's removal time passes without touching b.
    vi.advanceTimersByTime(3000);
    expect(shown.map((t) => t.message)).toEqual(["b"]);
    vi.advanceTimersByTime(999);
    expect(shown.map((t) => t.message)).toEqual(["b"]);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual([]);
  });

  it("never reuses an id, even after every toast is gone", () => {
    queue.push("a");
    vi.advanceTimersByTime(4000);
    expect(queue.push("b")).toBe(1);
  });

  it("dismissing an unknown id changes nothing", () => {
    queue.push("a");
    let calls = 0;
    const q2 = new ToastQueue(() => calls++);
    q2.dismiss(7);
    expect(calls).toBe(0);
    queue.dismiss(99);
    expect(shown.length).toBe(1);
  });

  it("after dispose, pending removals are cancelled and new toasts are dropped", () => {
    queue.push("a");
    queue.dispose();
    queue.push("b");
    vi.advanceTimersByTime(10_000);
    expect(shown.map((t) => t.message)).toEqual(["a"]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
