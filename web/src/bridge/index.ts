// The one place that knows how the page reaches the native shell. Screens go
// through `api`, `syncEvents` and the helpers below, never through `window`.

type Reply = { ok: unknown } | { err: unknown };

interface MessageHandler {
  /** Resolves with the reply as JSON text: {"ok": value} or {"err": value}. */
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<string>;
}

interface EventMessage<T> {
  event: string;
  payload: T;
}

interface BridgeReceiver {
  event(name: string, payload: unknown): void;
  channel(id: number, message: unknown): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { vantorel?: MessageHandler } };
    __vantorelBridge?: BridgeReceiver;
  }
}

const NO_BRIDGE = "pont natif indisponible";

/** Calls a native command or plugin operation; resolves with `ok`, rejects with `err` as it is. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.vantorel;
  if (!handler) throw NO_BRIDGE;
  let text: unknown;
  try {
    text = await handler.postMessage({ cmd, args });
  } catch (e) {
    // A shell may reject the message itself instead of answering {err}: keep its text.
    throw e instanceof Error ? e.message : e;
  }
  // The answer comes as text and is parsed here, so that objects keep the key
  // order the native side wrote; the web view reorders objects it builds itself.
  let reply: Reply | null;
  try {
    reply = typeof text === "string" ? (JSON.parse(text) as Reply) : null;
  } catch {
    reply = null;
  }
  if (reply !== null && typeof reply === "object" && "err" in reply) throw reply.err;
  if (reply !== null && typeof reply === "object" && "ok" in reply) return reply.ok as T;
  throw "réponse native illisible";
}

// --- events -----------------------------------------------------------------

type Handler = (message: EventMessage<unknown>) => void;
const eventHandlers = new Map<string, Map<number, Handler>>();
let nextLocalId = 0;

// --- channels ---------------------------------------------------------------

const channelHandlers = new Map<number, (message: unknown) => void>();
let nextChannelId = 1;

function installReceiver(): void {
  window.__vantorelBridge = {
    event(name, payload) {
      const handlers = eventHandlers.get(name);
      if (!handlers) return;
      for (const h of [...handlers.values()]) {
        try {
          h({ event: name, payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
    channel(id, message) {
      channelHandlers.get(id)?.(message);
    },
  };
}

if (typeof window !== "undefined") installReceiver();

/**
 * Subscribes to a native event. The handler is in place before the native side
 * is asked, so nothing sent right after the subscription is lost. Resolves with
 * the operation that ends the subscription.
 */
export async function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<() => void> {
  const localId = nextLocalId++;
  let handlers = eventHandlers.get(event);
  if (!handlers) {
    handlers = new Map();
    eventHandlers.set(event, handlers);
  }
  handlers.set(localId, handler as Handler);
  let nativeId: number;
  try {
    nativeId = await invoke<number>("event.listen", { event });
  } catch (e) {
    handlers.delete(localId);
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    eventHandlers.get(event)?.delete(localId);
    invoke("event.unlisten", { event, id: nativeId }).catch(() => {});
  };
}

/** A channel for a plugin's progress messages: pass `id` as `onEvent`, call `close` when done. */
export function openChannel<T>(onMessage: (message: T) => void): { id: number; close: () => void } {
  const id = nextChannelId++;
  channelHandlers.set(id, onMessage as (m: unknown) => void);
  return { id, close: () => channelHandlers.delete(id) };
}

// --- plugin helpers -----------------------------------------------------------

/** Opens a URL in the default browser; fire and forget, failures are ignored. */
export function openUrl(url: string): void {
  invoke("opener.open_url", { url }).catch(() => {});
}

export interface OpenDialogOptions {
  directory: boolean;
  multiple: boolean;
  title: string;
  defaultPath?: string;
}

/** The open picker: null when cancelled, a path, or a list of paths when `multiple`. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  const args: Record<string, unknown> = {
    directory: options.directory,
    multiple: options.multiple,
    title: options.title,
  };
  if (options.defaultPath != null) args.defaultPath = options.defaultPath;
  return invoke("dialog.open", args);
}

/** A message box with OK and Cancel; true when OK was pressed. */
export async function messageBox(message: string, title: string, kind: "info" | "warning" | "error"): Promise<boolean> {
  return (await invoke<boolean>("dialog.message", { message, title, kind })) === true;
}

export const autostart = {
  isEnabled: () => invoke<boolean>("autostart.is_enabled"),
  enable: () => invoke<null>("autostart.enable"),
  disable: () => invoke<null>("autostart.disable"),
};

export interface Update {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export type DownloadEvent =
  | { kind: "started"; contentLength: number | null }
  | { kind: "progress"; chunkLength: number }
  | { kind: "finished" };

export const updater = {
  check: () => invoke<Update | null>("updater.check"),
  async downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
    const channel = openChannel<DownloadEvent>(onEvent);
    try {
      await invoke("updater.download_and_install", { onEvent: channel.id });
    } finally {
      channel.close();
    }
  },
};

export const restart = () => invoke<never>("process.restart");
export const appVersion = () => invoke<string>("app.version");
