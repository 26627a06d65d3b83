import { Component, createRef, type RefObject } from "preact";
import { useLayoutEffect, useState } from "preact/hooks";
import {
  Virtualizer,
  elementScroll,
  observeElementOffset,
  observeElementRect,
  type VirtualizerOptions,
} from "@tanstack/virtual-core";
import { fileKind, formatSize, formatWhen } from "../lib/format";
import { useRedraw } from "../lib/hooks";
import type { Entry } from "../lib/types";
import { Spinner } from "./Spinner";

export const ROW_HEIGHT = 49;
const OVERSCAN = 8;

export interface FileTableProps {
  entries: Entry[];
  writable: boolean;
  busyPath: string | null;
  scrollElement: () => HTMLElement | null;
  onOpen: (e: Entry) => void;
  onInspect: (e: Entry) => void;
  onDownload: (e: Entry) => void;
  onRename: (e: Entry) => void;
  onDelete: (e: Entry) => void;
}

/** Draws only the rows the virtualiser reports; every row is exactly ROW_HEIGHT, never measured. */
function useRows(count: number, scrollElement: () => HTMLElement | null) {
  const redraw = useRedraw();
  const options: VirtualizerOptions<HTMLElement, HTMLElement> = {
    count,
    getScrollElement: scrollElement,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
    observeElementRect,
    observeElementOffset,
    scrollToFn: elementScroll,
    onChange: () => redraw(),
  };
  const [virtualizer] = useState(() => new Virtualizer(options));
  virtualizer.setOptions(options);
  useLayoutEffect(() => virtualizer._didMount(), []);
  useLayoutEffect(() => virtualizer._willUpdate());
  return virtualizer;
}

export function FileTable(props: FileTableProps) {
  const { entries, writable, busyPath } = props;
  const virtualizer = useRows(entries.length, props.scrollElement);
  const anyBusy = busyPath != null;
  const items = virtualizer.getVirtualItems();
  return (
    <div class="table">
      <div class="table-head">
        <span>Nom</span>
        <span>Modifié</span>
        <span class="right">Taille</span>
        <span class="right">Actions</span>
      </div>
      {entries.length === 0 ? (
        <div class="table-empty">Aucun élément ne correspond.</div>
      ) : (
        <div class="table-body" style={{ height: `${virtualizer.getTotalSize()}px` }}>
          {items.map((item) => {
            const entry = entries[item.index];
            if (!entry) return null;
            // Keyed by its place among the drawn rows: they are consecutive, so an index
            // that leaves hands its slot to the one that enters, and a scroll fills the same
            // elements with other entries instead of building new ones.
            return (
              <FileRow
                key={item.index % items.length}
                entry={entry}
                start={item.start}
                busy={entry.path === busyPath}
                anyBusy={anyBusy}
                writable={writable}
                onOpen={props.onOpen}
                onInspect={props.onInspect}
                onDownload={props.onDownload}
                onRename={props.onRename}
                onDelete={props.onDelete}
              />
            );
          })}
        </div>
      )}
    </div>
  );
}

interface RowProps extends Pick<FileTableProps, "onOpen" | "onInspect" | "onDownload" | "onRename" | "onDelete"> {
  entry: Entry;
  start: number;
  busy: boolean;
  anyBusy: boolean;
  writable: boolean;
}

/** One row; drawn again only when what it shows changes, not on every scroll step. */
class FileRow extends Component<RowProps> {
  private readonly root = createRef<HTMLDivElement>();

  shouldComponentUpdate(next: RowProps): boolean {
    const now = this.props as unknown as Record<string, unknown>;
    const then = next as unknown as Record<string, unknown>;
    for (const key in then) if (now[key] !== then[key]) return true;
    return false;
  }

  componentDidUpdate(previous: RowProps): void {
    // A focused button must never come to stand for another entry under the keyboard.
    const focused = document.activeElement;
    const moved = previous.entry.path !== this.props.entry.path;
    if (moved && focused instanceof HTMLElement && this.root.current?.contains(focused)) {
      focused.blur();
    }
  }

  render() {
    return drawRow(this.props, this.root);
  }
}

function drawRow(props: RowProps, root: RefObject<HTMLDivElement | null>) {
  const { entry, busy, anyBusy, writable } = props;
  const kind = fileKind(entry.name);
  return (
    <div
      ref={root}
      class={busy ? "table-row busy" : "table-row"}
      data-path={entry.path}
      style={{ transform: `translateY(${props.start}px)` }}
      onClick={() => props.onOpen(entry)}
    >
      <div class="cell-name">
        {busy ? (
          <Spinner />
        ) : entry.isDir ? (
          <span class="folder-icon" />
        ) : (
          <span class="ext-tile" style={{ color: kind.ink }}>
            {kind.ext}
          </span>
        )}
        <span class="name">{entry.name}</span>
        {!writable && (
          <span class="badge" title="Lecture seule">
            🔒
          </span>
        )}
      </div>
      <div class="cell-meta">{formatWhen(entry.lastModified) || "—"}</div>
      <div class="cell-size">{entry.isDir ? "—" : formatSize(entry.size) || "—"}</div>
      <div class="cell-actions" onClick={(e) => e.stopPropagation()}>
        <button type="button" class="icon-btn" title="Détails" onClick={() => props.onInspect(entry)}>
          ⓘ
        </button>
        {!entry.isDir && (
          <button
            type="button"
            class="icon-btn"
            title="Télécharger"
            disabled={anyBusy}
            onClick={() => props.onDownload(entry)}
          >
            ⤓
          </button>
        )}
        {writable && (
          <>
            <button type="button" class="icon-btn" title="Renommer" onClick={() => props.onRename(entry)}>
              ✎
            </button>
            <button type="button" class="icon-btn danger" title="Supprimer" onClick={() => props.onDelete(entry)}>
              🗑
            </button>
          </>
        )}
      </div>
    </div>
  );
}
