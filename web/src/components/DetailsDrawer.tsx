import { fileKind, formatSize, formatWhen } from "../lib/format";
import { parentPart } from "../lib/paths";
import type { Entry } from "../lib/types";
import type { ComponentChildren } from "preact";
import { PathText } from "./PathText";

interface Props {
  entry: Entry;
  writable: boolean;
  localCopy: string | null;
  onClose: () => void;
  onOpen: () => void;
  onDownload: () => void;
  onShare: () => void;
}

export function DetailsDrawer({ entry, writable, localCopy, onClose, onOpen, onDownload, onShare }: Props) {
  const kind = fileKind(entry.name);
  const parent = parentPart(entry.path) || "/";
  return (
    <div class="scrim" onClick={onClose}>
      <aside class="drawer" onClick={(e) => e.stopPropagation()}>
        <div class="drawer-head">
          {entry.isDir ? (
            <span class="folder-icon" />
          ) : (
            <span class="ext-tile" style={{ color: kind.ink }}>
              {kind.ext}
            </span>
          )}
          <div class="drawer-title">
            <b>{entry.name}</b>
            <div title={parent}>{parent}</div>
          </div>
          <button type="button" class="icon-btn" onClick={onClose}>
            ✕
          </button>
        </div>
        <div class="drawer-body">
          {!entry.isDir && (
            <div class="drawer-actions">
              <button type="button" class="btn btn-primary" onClick={onOpen}>
                Ouvrir
              </button>
              <button type="button" class="btn btn-outline" onClick={onDownload}>
                Télécharger
              </button>
              <button type="button" class="btn btn-outline" onClick={onShare}>
                🔗 Partager
              </button>
            </div>
          )}
          <div class="section-label">Détails</div>
          <div class="meta-list">
            <MetaRow label="Type" value={entry.isDir ? "Dossier" : kind.kind} />
            {!entry.isDir && <MetaRow label="Taille" value={formatSize(entry.size) || "—"} />}
            <MetaRow label="Modifié" value={formatWhen(entry.lastModified) || "—"} />
            <MetaRow label="Accès" value={writable ? "Lecture et écriture" : "Lecture seule"} />
            <MetaRow label="Emplacement" value={<PathText path={entry.path} />} />
          </div>
          <div class="section-label">Copie locale</div>
          <div class="alert" style={{ marginBottom: "20px" }}>
            {localCopy ? (
              <div>
                Synchronisée sur ce poste.
                <br />
                <span class="local-path">
                  <PathText path={localCopy} />
                </span>
              </div>
            ) : (
              <div>Pas encore synchronisée sur ce poste. « Ouvrir » en récupérera une copie.</div>
            )}
          </div>
          <div class="section-label">Versions et sauvegarde</div>
          <div class="alert alert-primary">
            <span>✦</span>
            <div>
              L'historique des versions et l'état de sauvegarde sont gérés par Vantorel, et ne sont pas encore exposés
              au client desktop. <b>Ouvrez Vantorel</b> pour les consulter.
            </div>
          </div>
        </div>
      </aside>
    </div>
  );
}

function MetaRow({ label, value }: { label: string; value: ComponentChildren }) {
  return (
    <div class="meta-row">
      <span>{label}</span>
      <span>{value}</span>
    </div>
  );
}
