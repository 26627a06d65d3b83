import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { hex, interfaceCharacters } from "../support/glyphs";

// The pictographs of the interface (ⓘ, 🗑, 🔒, ⌗ ...) come from the system's
// fonts; the packages that provide them are run-time dependencies.
describe("pictographs of the interface", () => {
  const characters = interfaceCharacters();

  it("are found in the sources", () => {
    // Characters known to be used, so that an empty scan cannot pass.
    for (const ch of ["ⓘ", "🗑", "⌗", "⑂", "＋"]) expect(characters).toContain(ch);
  });

  it("each have an installed font that covers them", () => {
    const uncovered = characters.filter((ch) => {
      const fonts = execFileSync("fc-list", [`:charset=${hex(ch)}`, "family"], { encoding: "utf8" });
      return fonts.trim() === "";
    });
    expect(uncovered.map((ch) => `U+${hex(ch)} ${ch}`)).toEqual([]);
  });
});
