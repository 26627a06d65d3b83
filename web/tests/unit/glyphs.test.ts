import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { hex, interfaceCharacters } from "../support/glyphs";

/**
 * The code point ranges of every font that fontconfig knows, from one query
 * (a query per character spawns some forty processes, seconds on a busy machine).
 * fontconfig writes a font's charset as hexadecimal code points and ranges: "20-7e a0 2013-2014".
 */
function installedCharsets(): [number, number][][] {
  const out = execFileSync("fc-list", ["--format", "%{charset}\\n"], { encoding: "utf8" });
  return out
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) =>
      line
        .trim()
        .split(/\s+/)
        .map((part) => {
          const [from, to = from] = part.split("-").map((h) => parseInt(h, 16));
          return [from, to] as [number, number];
        }),
    );
}

// The pictographs of the interface (ⓘ, 🗑, 🔒, ⌗ ...) come from the system's
// fonts; the packages that provide them are run-time dependencies.
describe("pictographs of the interface", () => {
  const characters = interfaceCharacters();

  it("are found in the sources", () => {
    // Characters known to be used, so that an empty scan cannot pass.
    for (const ch of ["ⓘ", "🗑", "⌗", "⑂", "＋"]) expect(characters).toContain(ch);
  });

  const covered = (fonts: [number, number][][], cp: number) =>
    fonts.some((ranges) => ranges.some(([from, to]) => from <= cp && cp <= to));

  it("reads the fonts' charsets as fontconfig's own query does", () => {
    // The same answer as fc-list ":charset=XXXX" for a character every system has, one of
    // the interface's pictographs and a private-use one that no font has.
    const fonts = installedCharsets();
    for (const cp of [0x41, 0x24d8, 0xf0000]) {
      const listed = execFileSync("fc-list", [`:charset=${cp.toString(16)}`], { encoding: "utf8" }).trim() !== "";
      expect(covered(fonts, cp), `U+${cp.toString(16)}`).toBe(listed);
    }
  });

  it("each have an installed font that covers them", () => {
    const fonts = installedCharsets();
    const uncovered = characters.filter((ch) => !covered(fonts, ch.codePointAt(0)!));
    expect(uncovered.map((ch) => `U+${hex(ch)} ${ch}`)).toEqual([]);
  });
});
