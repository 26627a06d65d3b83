export interface Session {
  connected: boolean;
  username: string | null;
  org: string | null;
  webdavUrl: string;
  appUrl: string;
  deviceName: string;
  syncRoot: string | null;
  syncZone: string | null;
  notifications: boolean;
  /** Present while signed out because the keyring could not give the stored account's token. */
  keychainError?: string;
}

export interface Zone {
  path: string;
  name: string;
  writable: boolean;
  serverWritable?: boolean;
  forced: boolean;
  allow: string | null;
}

export interface Entry {
  path: string;
  name: string;
  isDir: boolean;
  size: number | null;
  lastModified: number | null;
}

export type SyncPhase = "disabled" | "idle" | "syncing" | "error";

export interface SyncStatus {
  phase: SyncPhase;
  message: string | null;
  lastSync: number | null;
}

export type ActivityKind = "downloaded" | "uploaded" | "moved" | "folder" | "removed" | "pushed" | "conflict";

export interface Activity {
  kind: ActivityKind;
  name: string;
  path: string;
  at: number;
}

export interface Progress {
  name: string;
  direction: "up" | "down";
  done: number;
  total: number | null;
}

export interface AppError {
  code: string;
  message: string;
}
