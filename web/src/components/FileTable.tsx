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
          {virtualizer.getVirtualItems().map((item) => {
            const entry = entries[item.index];
            if (!entry) return null;
            const busy = entry.path === busyPath;
            const kind = fileKind(entry.name);
            return (
              <div
                key={entry.path}
                class={busy ? "table-row busy" : "table-row"}
                data-path={entry.path}
                style={{ transform: `translateY(${item.start}px)` }}
                onClick={() => props.onOpen(entry)}
              >
                <div class="cell-name">
                  {busy ? (
                    <span class="spinner" />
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
                      <button
                        type="button"
                        class="icon-btn danger"
                        title="Supprimer"
                        onClick={() => props.onDelete(entry)}
                      >
                        🗑
                      </button>
                    </>
                  )}
                </div>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
