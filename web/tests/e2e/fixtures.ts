import { FIXED_NOW, type Replies } from "./harness";

export const NOW = FIXED_NOW;

export function session(overrides: Record<string, unknown> = {}) {
  return {
    connected: true,
    username: "jean.dupont@atelier-nord.fr",
    org: "Atelier Nord",
    webdavUrl: "https://dav.example.test",
    appUrl: "https://app.example.test",
    deviceName: "Poste de Jean",
    syncRoot: "/home/jean/Vantorel",
    syncZone: "/Mon Drive",
    notifications: true,
    ...overrides,
  };
}

export function zone(path: string, writable: boolean, extra: Record<string, unknown> = {}) {
  return {
    path,
    name: path.slice(1),
    writable,
    serverWritable: writable,
    forced: false,
    allow: writable ? "OPTIONS, GET, PUT, DELETE, MKCOL, MOVE, PROPFIND" : "OPTIONS, GET, PROPFIND",
    ...extra,
  };
}

export const ZONES = [zone("/Mon Drive", true), zone("/Equipe", true), zone("/Direction", false)];

export function dir(parent: string, name: string, lastModified: number | null = NOW - 3600) {
  return { path: `${parent}/${name}`, name, isDir: true, size: null, lastModified };
}

export function file(parent: string, name: string, size: number | null, lastModified: number | null = NOW - 300) {
  return { path: `${parent}/${name}`, name, isDir: false, size, lastModified };
}

export const EQUIPE = [
  dir("/Equipe", "Projets"),
  dir("/Equipe", "Rapports 2026"),
  file("/Equipe", "Budget.xlsx", 48_213),
  file("/Equipe", "Plan.pdf", 1_280_000),
  file("/Equipe", "rapport annuel.docx", 250_000, NOW - 86400 * 2),
];

export const PROJETS = [file("/Equipe/Projets", "Plan.pdf", 2048), file("/Equipe/Projets", "Devis.csv", 900)];

export function connectedReplies(overrides: Replies = {}): Replies {
  return {
    get_session: { ok: session() },
    list_zones: { ok: ZONES },
    get_sync_status: { ok: { phase: "idle", message: null, lastSync: NOW - 120 } },
    list_dir: {
      byArg: "path",
      map: {
        "/Equipe": { ok: EQUIPE },
        "/Equipe/Projets": { ok: PROJETS },
        "/Mon Drive": { ok: [] },
        "/Direction": { ok: [file("/Direction", "Statuts.pdf", 10_000)] },
      },
      otherwise: { err: { code: "not_found", message: "Élément introuvable sur le serveur." } },
    },
    disconnect: { ok: session({ connected: false, username: null, org: null }) },
    sync_now: { ok: null },
    "app.version": { ok: "0.2.0" },
    "autostart.is_enabled": { ok: false },
    ...overrides,
  };
}
