import { describe, expect, it } from "vitest";
import { fileKind, formatSize, formatWhen, initials, statusDotClass, statusText } from "../../src/lib/format";
import type { SyncStatus } from "../../src/lib/types";

describe("formatSize", () => {
  it.each([
    [null, ""],
    [undefined, ""],
    [0, "0 o"],
    [1023, "1023 o"],
    [1024, "1,0 ko"],
    [1280, "1,3 ko"],
    [1536, "1,5 ko"],
    [10239, "10,0 ko"],
    [10240, "10 ko"],
    [1048575, "1024 ko"],
    [1048576, "1,0 Mo"],
    [5 * 1024 ** 3, "5,0 Go"],
    [1024 ** 4, "1,0 To"],
    [1024 ** 5, "1024 To"],
  ])("%s bytes read %j", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatWhen", () => {
  // A fixed clock: 2026-06-15 12:00:00 local time.
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const at = (ms: number) => (now + ms) / 1000;
  const MIN = 60_000;

  it.each([
    ["null", null, ""],
    ["zero", 0, ""],
    ["just before 1990", 631151999, ""],
    ["now", at(0), "cette minute-ci"],
    ["5 minutes ago", at(-5 * MIN), "il y a 5 minutes"],
    ["in 5 minutes", at(5 * MIN), "dans 5 minutes"],
    ["1.5 minutes ago rounds towards +inf", at(-1.5 * MIN), "il y a 1 minute"],
    ["59 minutes ago", at(-59 * MIN), "il y a 59 minutes"],
    ["60 minutes ago is in hours", at(-60 * MIN), "il y a 1 heure"],
    ["in 3 hours", at(3 * 60 * MIN), "dans 3 heures"],
    ["one day ago", at(-1440 * MIN), "hier"],
    ["two days ago", at(-2 * 1440 * MIN), "avant-hier"],
    ["six days ago", at(-6 * 1440 * MIN), "il y a 6 jours"],
    ["tomorrow", at(1440 * MIN), "demain"],
  ])("%s", (_label, unix, text) => {
    expect(formatWhen(unix, now)).toBe(text);
  });

  it("shows day and abbreviated month within the current year, with the year otherwise", () => {
    expect(formatWhen(new Date(2026, 2, 3, 10).getTime() / 1000, now)).toBe("3 mars");
    expect(formatWhen(new Date(2026, 0, 12, 10).getTime() / 1000, now)).toBe("12 janv.");
    expect(formatWhen(new Date(2023, 2, 3, 10).getTime() / 1000, now)).toBe("3 mars 2023");
  });
});

describe("fileKind", () => {
  it.each([
    ["Plan.pdf", "PDF", "Document PDF", "#b3402e"],
    ["rapport.docx", "DOC", "Document Word", "#3557b0"],
    ["photo.JPEG", "JPE", "Image", "#7c3aed"],
    ["archive.tar.gz", "GZ", "Fichier", "#71717a"],
    [".bashrc", "•", "Fichier", "#71717a"],
    ["Makefile", "•", "Fichier", "#71717a"],
    ["weird.", "", "Fichier", "#71717a"],
    ["data.csv", "CSV", "Données CSV", "#1f7a5a"],
    ["deck.key", "KEY", "Présentation", "#a55410"],
    ["x.constructor", "CON", "Fichier", "#71717a"],
  ])("%s", (name, ext, kind, ink) => {
    expect(fileKind(name)).toEqual({ ext, kind, ink });
  });
});

describe("initials", () => {
  it.each([
    [null, "?"],
    ["", "?"],
    ["jean.dupont@example.org", "JD"],
    ["camille@example.org", "CA"],
    ["a@example.org", "A"],
    ["marie-claire_durand@x.fr", "MC"],
    // One piece only: the first two characters of the local part itself.
    ["..jean..@x.fr", ".."],
    ["élodie.roux", "ÉR"],
    ["@example.org", ""],
  ])("%j gives %j", (name, text) => {
    expect(initials(name)).toBe(text);
  });
});

describe("statusText and statusDotClass", () => {
  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  const s = (phase: SyncStatus["phase"], message: string | null, lastSync: number | null): SyncStatus => ({
    phase,
    message,
    lastSync,
  });
  it.each([
    [s("disabled", "ignored", null), "Aucun dossier local"],
    [s("syncing", null, null), "Synchronisation…"],
    [s("error", "Serveur injoignable", null), "Serveur injoignable"],
    [s("error", null, null), "Échec de la synchronisation"],
    [s("idle", null, null), "En attente"],
    [s("idle", "3 fichiers reçus", null), "3 fichiers reçus"],
    [s("idle", null, now / 1000 - 300), "À jour · il y a 5 minutes"],
    [s("idle", "2 envoyés", now / 1000 - 300), "2 envoyés · il y a 5 minutes"],
    [s("idle", null, 0), "En attente"],
  ])("%j", (status, text) => {
    expect(statusText(status, now)).toBe(text);
  });

  it.each([
    ["idle", ""],
    ["syncing", "busy"],
    ["error", "error"],
    ["disabled", "off"],
  ] as const)("%s gives %j", (phase, cls) => {
    expect(statusDotClass(phase)).toBe(cls);
  });
});
