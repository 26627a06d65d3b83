import { invoke, listen } from "./bridge";
import type { Activity, Entry, Progress, Session, SyncStatus, Zone } from "./lib/types";

// The native commands under the names the screens use. Each sends exactly the
// argument keys the command expects, nothing more.
export const api = {
  getSession: () => invoke<Session>("get_session"),
  connectWithToken: (username: string, token: string) => invoke<Session>("connect_with_token", { username, token }),
  connectWithBrowser: () => invoke<Session>("connect_with_browser"),
  disconnect: () => invoke<Session>("disconnect"),
  listDir: (path: string) => invoke<Entry[]>("list_dir", { path }),
  listZones: () => invoke<Zone[]>("list_zones"),
  createFolder: (path: string) => invoke<null>("create_folder", { path }),
  uploadFile: (folder: string, localPath: string) => invoke<string>("upload_file", { folder, localPath }),
  deleteEntry: (path: string) => invoke<null>("delete_entry", { path }),
  renameEntry: (from: string, to: string) => invoke<null>("rename_entry", { from, to }),
  downloadFile: (path: string) => invoke<string>("download_file", { path }),
  openFile: (path: string) => invoke<string>("open_file", { path }),
  setSyncRoot: (path: string) => invoke<Session>("set_sync_root", { path }),
  setSyncZone: (path: string) => invoke<Session>("set_sync_zone", { path }),
  setZoneWritable: (path: string, writable: boolean | null) => invoke<null>("set_zone_writable", { path, writable }),
  setNotifications: (enabled: boolean) => invoke<Session>("set_notifications", { enabled }),
  setHosts: (webdavUrl: string, appUrl: string) => invoke<Session>("set_hosts", { webdavUrl, appUrl }),
  revealSyncRoot: () => invoke<null>("reveal_sync_root"),
  syncNow: () => invoke<null>("sync_now"),
  getSyncStatus: () => invoke<SyncStatus>("get_sync_status"),
};

export type Unsubscribe = () => void;

export const syncEvents = {
  onSyncStatus: (handler: (status: SyncStatus) => void): Promise<Unsubscribe> =>
    listen<SyncStatus>("sync:status", (m) => handler(m.payload)),
  onSyncActivity: (handler: (activity: Activity) => void): Promise<Unsubscribe> =>
    listen<Activity>("sync:activity", (m) => handler(m.payload)),
  onSyncProgress: (handler: (progress: Progress) => void): Promise<Unsubscribe> =>
    listen<Progress>("sync:progress", (m) => handler(m.payload)),
};

export type SyncEvents = typeof syncEvents;
