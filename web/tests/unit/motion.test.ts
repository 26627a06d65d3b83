import { describe, expect, it } from "vitest";
import { Motion, PULSE_OPACITIES, STEP_MS, type MotionClock } from "../../src/lib/motion";

/** A clock whose timer the test fires by hand, and a page it can hide. */
function manualClock() {
  const timers = new Set<() => void>();
  let hidden = false;
  const periods: number[] = [];
  const clock: MotionClock = {
    every: (run, ms) => {
      periods.push(ms);
      timers.add(run);
      return () => timers.delete(run);
    },
    hidden: () => hidden,
  };
  return {
    clock,
    periods,
    fire: (times = 1) => {
      for (let i = 0; i < times; i++) for (const run of [...timers]) run();
    },
    live: () => timers.size,
    hide: (h: boolean) => (hidden = h),
  };
}

/** Just what the steps touch of an element: its inline style. */
function element() {
  const style: Record<string, string> & { removeProperty(name: string): void } = {
    removeProperty(name: string) {
      delete style[name];
    },
  } as never;
  return { style } as unknown as HTMLElement;
}

describe("Motion", () => {
  it("turns a spinner by 45° a step and gives it back its resting look when it stops", () => {
    const c = manualClock();
    const motion = new Motion(c.clock);
    const el = element();
    const stop = motion.join(el, "spin");
    expect(el.style.transform).toBe("rotate(0deg)");
    expect(c.periods).toEqual([STEP_MS]);
    c.fire();
    expect(el.style.transform).toBe("rotate(45deg)");
    c.fire(7);
    expect(el.style.transform).toBe("rotate(0deg)");
    stop();
    expect(el.style.transform).toBeUndefined();
    expect(c.live()).toBe(0);
    expect(motion.running).toBe(false);
  });

  it("moves every element in the same step from one timer, which ends with the last one", () => {
    const c = manualClock();
    const motion = new Motion(c.clock);
    const spinner = element();
    const dot = element();
    const stopSpinner = motion.join(spinner, "spin");
    const stopDot = motion.join(dot, "pulse");
    expect(c.live()).toBe(1);
    c.fire(3);
    expect(spinner.style.transform).toBe("rotate(135deg)");
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[3]));
    stopSpinner();
    stopSpinner();
    expect(c.live()).toBe(1);
    c.fire(PULSE_OPACITIES.length);
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[3]));
    stopDot();
    expect(dot.style.opacity).toBeUndefined();
    expect(c.live()).toBe(0);
    // moving again starts a timer again
    motion.join(dot, "pulse");
    expect(c.live()).toBe(1);
  });

  it("takes no step while the page is hidden", () => {
    const c = manualClock();
    const motion = new Motion(c.clock);
    const dot = element();
    motion.join(dot, "pulse");
    c.fire();
    c.hide(true);
    c.fire(4);
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[1]));
    c.hide(false);
    c.fire();
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[2]));
  });
});
