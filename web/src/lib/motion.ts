import { useLayoutEffect, useRef } from "preact/hooks";

/**
 * Spinners turn and the busy dot pulses by discrete steps from one shared timer, not by
 * endless CSS animations: the web view runs an endless animation at the display's rate, and
 * each of those frames costs the page and the window a full rendering update, for as long as
 * a pass lasts. Here the moving elements take their steps a few times a second, and the
 * timer runs only while something moves.
 *
 * Spinners and pulses step on alternate halves of a step. The window repaints one rectangle
 * around everything that changed in an update: the spinner of the top bar and the dot at
 * the foot of the sidebar, changed together, made that rectangle nearly the whole window at
 * every step. The news drawn beside the dot (the transfer's name and meter) waits for the
 * pulse's half (`atPulse`), so that it shares the dot's update instead of adding its own.
 */
export const STEP_MS = 125;

/** A spinner's turn, in steps of 45°. */
export const SPIN_STEPS = 8;

/** The busy dot's opacity along one pulse: eased from full down to 0.35 and back. */
export const PULSE_OPACITIES = [1, 0.93, 0.76, 0.55, 0.4, 0.35, 0.4, 0.55, 0.76, 0.93];

export type MotionKind = "spin" | "pulse";

/** The clock of the steps, and whether the page is shown; the page's own by default. */
export interface MotionClock {
  every(run: () => void, ms: number): () => void;
  hidden(): boolean;
}

const pageClock: MotionClock = {
  every: (run, ms) => {
    const timer = setInterval(run, ms);
    return () => clearInterval(timer);
  },
  hidden: () => typeof document !== "undefined" && document.hidden,
};

export class Motion {
  private moving = new Map<HTMLElement, MotionKind>();
  private step = 0;
  /** The kind that took the last half-step. */
  private half: MotionKind = "pulse";
  private cancel: (() => void) | null = null;
  private waiting = new Set<() => void>();

  constructor(private readonly clock: MotionClock = pageClock) {}

  /** Moves `el` from now on; the answer stops it and gives it back its resting look. */
  join(el: HTMLElement, kind: MotionKind): () => void {
    this.moving.set(el, kind);
    this.draw(el, kind);
    this.cancel ??= this.clock.every(() => this.tick(), STEP_MS / 2);
    return () => {
      if (this.moving.get(el) !== kind) return;
      this.moving.delete(el);
      if (kind === "spin") el.style.removeProperty("transform");
      else el.style.removeProperty("opacity");
      if (this.moving.size === 0) {
        this.cancel?.();
        this.cancel = null;
        // Nothing moves any more: what waited for a pulse is not held back.
        this.runWaiting();
      }
    };
  }

  get running(): boolean {
    return this.cancel !== null;
  }

  /**
   * Runs `run` right after the next pulse step, in the same update; the answer cancels it.
   * Null while nothing moves: there is no step to wait for.
   */
  atPulse(run: () => void): (() => void) | null {
    if (this.cancel === null) return null;
    this.waiting.add(run);
    return () => this.waiting.delete(run);
  }

  private tick(): void {
    // A hidden page is not painted: its elements take their step once it is shown again.
    if (this.clock.hidden()) return;
    this.half = this.half === "pulse" ? "spin" : "pulse";
    if (this.half === "spin") this.step += 1;
    for (const [el, kind] of this.moving) if (kind === this.half) this.draw(el, kind);
    if (this.half === "pulse") this.runWaiting();
  }

  private runWaiting(): void {
    const runs = [...this.waiting];
    this.waiting.clear();
    for (const run of runs) run();
  }

  private draw(el: HTMLElement, kind: MotionKind): void {
    if (kind === "spin") el.style.transform = `rotate(${(this.step % SPIN_STEPS) * (360 / SPIN_STEPS)}deg)`;
    else el.style.opacity = String(PULSE_OPACITIES[this.step % PULSE_OPACITIES.length]);
  }
}

export const motion = new Motion();

/** A ref for an element that moves while `active`. */
export function useMotion<T extends HTMLElement>(kind: MotionKind, active = true) {
  const ref = useRef<T>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!active || !el) return;
    return motion.join(el, kind);
  }, [kind, active]);
  return ref;
}
