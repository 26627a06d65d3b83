import { errorMessage } from "./errors";

export interface UpdateHandle {
  version: string;
}

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "available"; update: UpdateHandle }
  | { kind: "installing"; progress: number | null }
  | { kind: "installed" }
  | { kind: "error"; message: string };

export type DownloadMessage =
  | { kind: "started"; contentLength: number | null }
  | { kind: "progress"; chunkLength: number }
  | { kind: "finished" };

export interface UpdaterPlugin {
  check(): Promise<UpdateHandle | null>;
  downloadAndInstall(onEvent: (m: DownloadMessage) => void): Promise<void>;
  restart(): Promise<unknown>;
}

export async function checkForUpdate(plugin: UpdaterPlugin, set: (s: UpdateState) => void): Promise<void> {
  set({ kind: "checking" });
  try {
    const update = await plugin.check();
    set(update ? { kind: "available", update } : { kind: "current" });
  } catch (err) {
    set({ kind: "error", message: errorMessage(err) });
  }
}

/** Downloads and installs, reporting whole percents when the size is known, then restarts. */
export async function installUpdate(plugin: UpdaterPlugin, set: (s: UpdateState) => void): Promise<void> {
  set({ kind: "installing", progress: null });
  let total = 0;
  let received = 0;
  try {
    await plugin.downloadAndInstall((m) => {
      if (m.kind === "started") {
        total = m.contentLength ?? 0;
      } else if (m.kind === "progress") {
        received += m.chunkLength;
        set({ kind: "installing", progress: total > 0 ? Math.round((received / total) * 100) : null });
      } else if (m.kind === "finished") {
        set({ kind: "installed" });
      }
    });
    await plugin.restart();
  } catch (err) {
    set({ kind: "error", message: errorMessage(err) });
  }
}
