import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const SRC = new URL("../../src", import.meta.url).pathname;

/** The last code point of the Latin blocks (up to Latin Extended-B), which the embedded font draws. */
const LAST_LATIN = 0x024f;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

/**
 * Every character outside the Latin blocks that the interface's sources hold,
 * once each, in code point order. Those come from the system's fonts.
 */
export function interfaceCharacters(): string[] {
  const found = new Set<string>();
  for (const file of files(SRC)) {
    for (const ch of readFileSync(file, "utf8")) {
      if (ch.codePointAt(0)! > LAST_LATIN) found.add(ch);
    }
  }
  return [...found].sort((a, b) => a.codePointAt(0)! - b.codePointAt(0)!);
}

export const hex = (ch: string) => ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
