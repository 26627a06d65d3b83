import { describe, expect, it } from "vitest";
import {
  childPath,
  chooseZone,
  countLabel,
  crumbs,
  filterEntries,
  isPlainName,
  isWritableHere,
  localCopyPath,
  parentPath,
  renameTarget,
  requestPath,
} from "../../src/lib/paths";
import type { Entry, Zone } from "../../src/lib/types";

const zone = (path: string, writable: boolean): Zone => ({ path, name: path.slice(1), writable, forced: false, allow: null });
const dir = (name: string): Entry => ({ path: `/Z/${name}`, name, isDir: true, size: null, lastModified: null });
const file = (name: string): Entry => ({ path: `/Z/${name}`, name, isDir: false, size: 1, lastModified: null });

describe("chooseZone", () => {
  it.each([
    ["prefers /Mon Drive even read-only", [zone("/Lecture", false), zone("/Mon Drive", false)], "/Mon Drive"],
    ["else the first writable zone", [zone("/Lecture", false), zone("/Equipe", true), zone("/B", true)], "/Equipe"],
    ["nothing when all are read-only", [zone("/A", false), zone("/B", false)], undefined],
    ["the match is exact, case included", [zone("/mon drive", false), zone("/A", true)], "/A"],
    ["nothing from an empty list", [], undefined],
  ])("%s", (_label, zones, expected) => {
    expect(chooseZone(zones)?.path).toBe(expected);
  });
});

describe("isWritableHere", () => {
  const zones = [zone("/Projets", false), zone("/Projets 2", true)];
  it.each([
    ["/", false],
    [null, false],
    ["/Projets", false],
    ["/Projets/a/b", false],
    ["/Projets 2", true],
    ["/Projets 2/deep/er", true],
    ["/Ailleurs", false],
  ])("%j → %s", (folder, expected) => {
    expect(isWritableHere(zones, folder)).toBe(expected);
  });
  it("is false while the zone list is not loaded", () => {
    expect(isWritableHere(null, "/Projets 2")).toBe(false);
  });
});

describe("localCopyPath", () => {
  it.each([
    ["/Equipe/Docs/Plan.pdf", "/Users/ana/Drive", "/Equipe", "/Users/ana/Drive/Docs/Plan.pdf"],
    ["/Equipe 2/Plan.pdf", "/Users/ana/Drive", "/Equipe", null],
    ["/Equipe", "/Users/ana/Drive", "/Equipe", null],
    ["/Equipe/Docs", "/Users/ana/Drive", "/Equipe", "/Users/ana/Drive/Docs"],
    ["/Equipe/Docs/Plan.pdf", "C:\\Users\\ana\\Drive", "/Equipe", "C:\\Users\\ana\\Drive\\Docs\\Plan.pdf"],
    ["/Equipe/Plan.pdf", null, "/Equipe", null],
    ["/Equipe/Plan.pdf", "/Users/ana/Drive", null, null],
    ["/Equipe/../etc/passwd", "/Users/ana/Drive", "/Equipe", null],
  ])("%s under %s", (path, root, zonePath, expected) => {
    expect(localCopyPath(path, root, zonePath)).toBe(expected);
  });
});

describe("paths of actions", () => {
  it.each([
    ["/Equipe/Projets", "/Equipe"],
    ["/Equipe", "/"],
    ["Equipe", "/"],
    ["/", "/"],
  ])("parentPath(%j) = %j", (path, parent) => {
    expect(parentPath(path)).toBe(parent);
  });

  it("renames within the same folder", () => {
    expect(renameTarget("/Equipe/Projets/Plan.pdf", "Plan 2.pdf")).toBe("/Equipe/Projets/Plan 2.pdf");
    expect(renameTarget("/Plan.pdf", "B.pdf")).toBe("/B.pdf");
  });

  it("names a folder in a request with its final slash, a file as it is", () => {
    expect(requestPath("/Equipe/Projets", true)).toBe("/Equipe/Projets/");
    expect(requestPath("/Equipe/Projets/", true)).toBe("/Equipe/Projets/");
    expect(requestPath("/Equipe/Plan.pdf", false)).toBe("/Equipe/Plan.pdf");
  });

  it("creates a folder below the shown one, dropping one trailing slash", () => {
    expect(childPath("/Equipe", "Devis")).toBe("/Equipe/Devis");
    expect(childPath("/Equipe/", "Devis")).toBe("/Equipe/Devis");
  });

  it("makes breadcrumbs from the non-empty segments", () => {
    expect(crumbs("/Equipe/Projets/2026")).toEqual([
      { label: "Equipe", path: "/Equipe" },
      { label: "Projets", path: "/Equipe/Projets" },
      { label: "2026", path: "/Equipe/Projets/2026" },
    ]);
  });
});

describe("filterEntries and countLabel", () => {
  const entries = [dir("Rapports"), dir("Archives"), file("rapport.pdf"), file("Photo.png")];
  it.each([
    ["all", "", ["Rapports", "Archives", "rapport.pdf", "Photo.png"]],
    ["folders", "rap", ["Rapports"]],
    ["files", "RAP", ["rapport.pdf"]],
    ["all", "  photo ", ["Photo.png"]],
    ["files", "zzz", []],
  ] as const)("chip %s, filter %j", (chip, filter, names) => {
    expect(filterEntries(entries, filter, chip).map((e) => e.name)).toEqual(names);
  });

  it.each([
    [[dir("a"), file("b"), file("c")], "1 dossier · 2 fichiers"],
    [[dir("a"), dir("b")], "2 dossiers"],
    [[file("b")], "1 fichier"],
    [[], "Vide"],
  ])("%#: %s", (list, label) => {
    expect(countLabel(list)).toBe(label);
  });
});

describe("isPlainName", () => {
  it.each([
    ["Devis", true],
    ["Plan 2.pdf", true],
    [".cache", true],
    ["...", true],
    [".", false],
    ["..", false],
    ["a/b", false],
    ["../Direction", false],
  ])("%j → %s", (name, ok) => {
    expect(isPlainName(name)).toBe(ok);
  });
});
