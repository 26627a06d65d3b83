import { useEffect, useReducer, useRef, useState } from "preact/hooks";
import { ToastQueue } from "./toasts";
import { SyncFeed, type SyncFeedSources } from "./syncFeed";

/** A ref that is false once the component has gone, so late answers can be dropped. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}

export function useRedraw(): () => void {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  return redraw as () => void;
}

export function useToastQueue(): ToastQueue {
  const redraw = useRedraw();
  const [queue] = useState(() => new ToastQueue(() => redraw()));
  useEffect(() => () => queue.dispose(), [queue]);
  return queue;
}

export function useSyncFeed(sources: SyncFeedSources): SyncFeed {
  const redraw = useRedraw();
  const [feed] = useState(() => new SyncFeed(sources, () => redraw()));
  useEffect(() => {
    feed.start();
    return () => feed.stop();
  }, [feed]);
  return feed;
}

export type DemoState = "idle" | "connecting" | "connected";

export interface DemoConnections {
  stateOf(id: string): DemoState;
  connect(id: string): void;
  disconnect(id: string): void;
  connectedCount: number;
}

export const DEMO_DELAY_MS = 900;

export function useDemoConnections(): DemoConnections {
  const [states, setStates] = useState<Record<string, DemoState>>({});
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);
  return {
    stateOf: (id) => states[id] ?? "idle",
    connect: (id) => {
      setStates((s) => ({ ...s, [id]: "connecting" }));
      const t = setTimeout(() => {
        timers.current.delete(t);
        setStates((s) => ({ ...s, [id]: "connected" }));
      }, DEMO_DELAY_MS);
      timers.current.add(t);
    },
    disconnect: (id) => setStates((s) => ({ ...s, [id]: "idle" })),
    connectedCount: Object.values(states).filter((v) => v === "connected").length,
  };
}
