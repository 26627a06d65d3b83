import type { SyncPhase, SyncStatus } from "./types";

const SIZE_UNITS = ["o", "ko", "Mo", "Go", "To"];

export function formatSize(bytes: number | null | undefined): string {
  if (bytes == null) return "";
  if (bytes < 1024) return `${bytes} o`;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // toFixed rounds the exact double, halves upwards: for these positive values that is away from zero.
  const text = value < 10 ? value.toFixed(1) : value.toFixed(0);
  return `${text.replace(".", ",")} ${SIZE_UNITS[unit]}`;
}

// 1990-01-01T00:00:00Z: anything older is a placeholder time from the server.
const EARLIEST = 631152000;

const relative = new Intl.RelativeTimeFormat("fr", { numeric: "auto", style: "long" });
const dayMonth = new Intl.DateTimeFormat("fr", { day: "numeric", month: "short" });
const dayMonthYear = new Intl.DateTimeFormat("fr", { day: "numeric", month: "short", year: "numeric" });

export function formatWhen(unix: number | null | undefined, now: number = Date.now()): string {
  if (unix == null || unix < EARLIEST) return "";
  const ms = unix * 1000;
  const minutes = Math.round((ms - now) / 60000);
  if (Math.abs(minutes) < 60) return relative.format(minutes, "minute");
  if (Math.abs(minutes) < 1440) return relative.format(Math.round(minutes / 60), "hour");
  if (Math.abs(minutes) < 10080) return relative.format(Math.round(minutes / 1440), "day");
  const date = new Date(ms);
  return date.getFullYear() === new Date(now).getFullYear() ? dayMonth.format(date) : dayMonthYear.format(date);
}

export interface FileKind {
  ext: string;
  kind: string;
  ink: string;
}

const KIND_GROUPS: [string[], string, string][] = [
  [["pdf"], "Document PDF", "#b3402e"],
  [["doc", "docx", "odt"], "Document Word", "#3557b0"],
  [["txt", "md"], "Texte", "#52525b"],
  [["xls", "xlsx", "ods"], "Feuille de calcul", "#1f7a5a"],
  [["csv"], "Données CSV", "#1f7a5a"],
  [["ppt", "pptx", "key"], "Présentation", "#a55410"],
  [["png", "jpg", "jpeg", "gif", "svg", "webp"], "Image", "#7c3aed"],
  [["mp4", "mov", "avi", "mp3", "wav"], "Média", "#52525b"],
  [["zip", "rar", "7z"], "Archive", "#52525b"],
];

export const EXTENSION_KINDS: Record<string, { kind: string; ink: string }> = Object.fromEntries(
  KIND_GROUPS.flatMap(([exts, kind, ink]) => exts.map((e) => [e, { kind, ink }])),
);

const PLAIN_KIND = { kind: "Fichier", ink: "#71717a" };

export function fileKind(name: string): FileKind {
  const dot = name.lastIndexOf(".");
  if (dot <= 0) return { ext: "•", ...PLAIN_KIND };
  const extension = name.slice(dot + 1).toLowerCase();
  const known = Object.prototype.hasOwnProperty.call(EXTENSION_KINDS, extension) ? EXTENSION_KINDS[extension] : PLAIN_KIND;
  return { ext: Array.from(extension).slice(0, 3).join("").toUpperCase(), ...known };
}

export function initials(username: string | null | undefined): string {
  if (!username) return "?";
  const at = username.indexOf("@");
  const local = at < 0 ? username : username.slice(0, at);
  const pieces = local.split(/[._-]+/).filter((p) => p.length > 0);
  const letters =
    pieces.length >= 2 ? Array.from(pieces[0])[0] + Array.from(pieces[1])[0] : Array.from(local).slice(0, 2).join("");
  return letters.toUpperCase();
}

export function statusText(status: SyncStatus, now: number = Date.now()): string {
  switch (status.phase) {
    case "disabled":
      return "Aucun dossier local";
    case "syncing":
      return "Synchronisation…";
    case "error":
      return status.message ?? "Échec de la synchronisation";
    case "idle": {
      const when = formatWhen(status.lastSync, now);
      if (when) return `${status.message ?? "À jour"} · ${when}`;
      return status.message ?? "En attente";
    }
  }
}

export function statusDotClass(phase: SyncPhase): string {
  switch (phase) {
    case "idle":
      return "";
    case "syncing":
      return "busy";
    case "error":
      return "error";
    case "disabled":
      return "off";
  }
}
