import { Fragment } from "preact";

/** The pieces of a text, each ending with its "/" (or "\"), the last with what follows. */
export function slashPieces(text: string): string[] {
  return text.match(/[^/\\]*(?:[/\\]|$)/g)?.filter((piece) => piece !== "") ?? [];
}

/**
 * A path that breaks after one of its separators before anywhere else: each piece
 * stays whole on a line when it fits, and only a piece wider than a whole line
 * wraps inside (at its spaces first).
 */
export function PathText({ path }: { path: string }) {
  return (
    <>
      {slashPieces(path).map((piece, i) => (
        <span key={i} class="path-piece">
          {piece}
        </span>
      ))}
    </>
  );
}

/** A sentence that may quote paths or addresses: it may also break after each "/". */
export function SlashBreakable({ text }: { text: string }) {
  return (
    <>
      {slashPieces(text).map((piece, i) => (
        <Fragment key={i}>
          {piece}
          {/[/\\]$/.test(piece) && <wbr />}
        </Fragment>
      ))}
    </>
  );
}
