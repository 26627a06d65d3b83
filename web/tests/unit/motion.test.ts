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
    // one step is two halves of the timer: the spinner's, then the pulse's
    expect(c.periods).toEqual([STEP_MS / 2]);
    c.fire();
    expect(el.style.transform).toBe("rotate(45deg)");
    c.fire();
    expect(el.style.transform).toBe("rotate(45deg)");
    c.fire(14);
    expect(el.style.transform).toBe("rotate(0deg)");
    stop();
    expect(el.style.transform).toBeUndefined();
    expect(c.live()).toBe(0);
    expect(motion.running).toBe(false);
  });

  it("moves spinners and dots from one timer on alternate halves, never in the same update", () => {
    const c = manualClock();
    const motion = new Motion(c.clock);
    const spinner = element();
    const dot = element();
    const stopSpinner = motion.join(spinner, "spin");
    const stopDot = motion.join(dot, "pulse");
    expect(c.live()).toBe(1);
    const looks = () => [spinner.style.transform, dot.style.opacity];
    for (let half = 0; half < 6; half++) {
      const before = looks();
      c.fire();
      const after = looks();
      const changed = [before[0] !== after[0], before[1] !== after[1]];
      expect(changed).toEqual(half % 2 === 0 ? [true, false] : [false, true]);
    }
    expect(spinner.style.transform).toBe("rotate(135deg)");
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[3]));
    stopSpinner();
    stopSpinner();
    expect(c.live()).toBe(1);
    c.fire(2 * PULSE_OPACITIES.length);
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[3]));
    stopDot();
    expect(dot.style.opacity).toBeUndefined();
    expect(c.live()).toBe(0);
    // moving again starts a timer again
    motion.join(dot, "pulse");
    expect(c.live()).toBe(1);
  });

  it("runs what waits for a pulse right after the dot's step, and at once when nothing moves", () => {
    const c = manualClock();
    const motion = new Motion(c.clock);
    expect(motion.atPulse(() => {})).toBeNull();
    const dot = element();
    const stop = motion.join(dot, "pulse");
    const seen: string[] = [];
    motion.atPulse(() => seen.push(`drawn at ${dot.style.opacity}`));
    const cancelled = motion.atPulse(() => seen.push("cancelled"));
    cancelled!();
    c.fire();
    expect(seen).toEqual([]);
    c.fire();
    expect(seen).toEqual([`drawn at ${PULSE_OPACITIES[1]}`]);
    c.fire(4);
    expect(seen).toHaveLength(1);
    motion.atPulse(() => seen.push("last"));
    stop();
    expect(seen.at(-1)).toBe("last");
  });

  it("takes no step while the page is hidden", () => {
    const c = manualClock();
    const motion = new Motion(c.clock);
    const dot = element();
    motion.join(dot, "pulse");
    c.fire(2);
    c.hide(true);
    c.fire(8);
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[1]));
    c.hide(false);
    c.fire(2);
    expect(dot.style.opacity).toBe(String(PULSE_OPACITIES[2]));
  });
});
