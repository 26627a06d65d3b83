import type { Entry, Zone } from "./types";

/** "/" when the last "/" is at the start or absent, else the text before it. */
export function parentPath(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash <= 0 ? "/" : path.slice(0, slash);
}

/** The text before the last "/" (empty for a top-level path): the prefix a renamed entry keeps. */
export function parentPart(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

export function renameTarget(path: string, newName: string): string {
  return `${parentPart(path)}/${newName}`;
}

/** How a request names an entry: a folder ends with "/", as a collection's URL does. */
export function requestPath(path: string, isDir: boolean): string {
  return isDir && !path.endsWith("/") ? `${path}/` : path;
}

export function childPath(folder: string, name: string): string {
  const base = folder.endsWith("/") ? folder.slice(0, -1) : folder;
  return `${base}/${name}`;
}

/** True when `path` is `base` or lies below it (a prefix without a following "/" does not count). */
export function isWithin(path: string, base: string): boolean {
  return path === base || path.startsWith(`${base}/`);
}

export function zoneOf(zones: readonly Zone[] | null, folder: string): Zone | undefined {
  return zones?.find((z) => isWithin(folder, z.path));
}

export function isWritableHere(zones: readonly Zone[] | null, folder: string | null): boolean {
  if (folder == null || folder === "/") return false;
  return zoneOf(zones, folder)?.writable === true;
}

export const PREFERRED_ZONE = "/Mon Drive";

/** The zone to store when none is set: "/Mon Drive" even read-only, else the first writable one. */
export function chooseZone(zones: readonly Zone[]): Zone | undefined {
  return zones.find((z) => z.path === PREFERRED_ZONE) ?? zones.find((z) => z.writable);
}

/** Where the synced copy of a drive entry lies under the sync root, or null outside the zone. */
export function localCopyPath(path: string, syncRoot: string | null, syncZone: string | null): string | null {
  if (!syncRoot || !syncZone) return null;
  const prefix = `${syncZone}/`;
  if (!path.startsWith(prefix)) return null;
  const segments = path.slice(prefix.length).split("/").filter((s) => s.length > 0);
  if (segments.length === 0 || segments.some((s) => s === "." || s === "..")) return null;
  const sep = syncRoot.includes("\\") ? "\\" : "/";
  return [syncRoot, ...segments].join(sep);
}

export type Chip = "all" | "folders" | "files";

export function filterEntries(entries: readonly Entry[], filter: string, chip: Chip): Entry[] {
  const query = filter.trim().toLocaleLowerCase("fr");
  return entries.filter((e) => {
    if (chip === "folders" && !e.isDir) return false;
    if (chip === "files" && e.isDir) return false;
    return query === "" || e.name.toLocaleLowerCase("fr").includes(query);
  });
}

export function countLabel(entries: readonly Entry[]): string {
  const folders = entries.filter((e) => e.isDir).length;
  const files = entries.length - folders;
  const parts: string[] = [];
  if (folders > 0) parts.push(`${folders} dossier${folders > 1 ? "s" : ""}`);
  if (files > 0) parts.push(`${files} fichier${files > 1 ? "s" : ""}`);
  return parts.length ? parts.join(" · ") : "Vide";
}

export interface Crumb {
  label: string;
  path: string;
}

/** The non-empty segments of a folder path with the path each one leads to. */
export function crumbs(path: string): Crumb[] {
  const segments = path.split("/").filter((s) => s.length > 0);
  return segments.map((label, i) => ({ label, path: `/${segments.slice(0, i + 1).join("/")}` }));
}

export function lastSegment(path: string): string {
  const segments = path.split("/").filter((s) => s.length > 0);
  return segments[segments.length - 1] ?? "/";
}

/** A name that stays one entry of its folder: no "/" and not a dot segment. */
export function isPlainName(name: string): boolean {
  return name !== "." && name !== ".." && !name.includes("/");
}
