import { Fragment } from "preact";
import { countLabel, crumbs, lastSegment, parentPath, type Chip } from "../lib/paths";
import { FileTable, type FileTableProps } from "./FileTable";
import { Spinner } from "./Spinner";

interface Props extends Omit<FileTableProps, "entries"> {
  path: string;
  entries: FileTableProps["entries"];
  loading: boolean;
  error: string;
  chip: Chip;
  onChip: (c: Chip) => void;
  onNavigate: (path: string) => void;
  onRequests: () => void;
  onUpload: () => void;
  onNewFolder: () => void;
}

const CHIPS: [Chip, string][] = [
  ["all", "Tout"],
  ["folders", "Dossiers"],
  ["files", "Fichiers"],
];

export function FolderView(props: Props) {
  const { path, entries, loading, error, writable, chip } = props;
  const trail = crumbs(path);
  return (
    <>
      <div class="crumbs">
        <button type="button" onClick={() => props.onNavigate("/")}>
          Accueil
        </button>
        {trail.map((c, i) => (
          <Fragment key={c.path}>
            <span class="sep">›</span>
            {i === trail.length - 1 ? (
              <span>{c.label}</span>
            ) : (
              <button type="button" onClick={() => props.onNavigate(c.path)}>
                {c.label}
              </button>
            )}
          </Fragment>
        ))}
      </div>
      <div class="page-head">
        <h1>{lastSegment(path)}</h1>
        {!writable && <span class="badge">🔒 Lecture seule</span>}
      </div>
      {error && (
        <div class="alert alert-error" style={{ marginBottom: "16px" }}>
          {error}
        </div>
      )}
      <div class="toolbar">
        <button type="button" class="btn btn-outline" onClick={() => props.onNavigate(parentPath(path))}>
          ← Retour
        </button>
        {writable ? (
          <>
            <button type="button" class="btn btn-primary" onClick={props.onUpload}>
              ＋ Déposer
            </button>
            <button type="button" class="btn btn-outline" onClick={props.onNewFolder}>
              Nouveau dossier
            </button>
          </>
        ) : (
          <button type="button" class="btn btn-outline" onClick={props.onRequests}>
            📨 Demander la publication
          </button>
        )}
        <span class="toolbar-sep" />
        {CHIPS.map(([value, label]) => (
          <button
            type="button"
            key={value}
            class={chip === value ? "chip active" : "chip"}
            onClick={() => props.onChip(value)}
          >
            {label}
          </button>
        ))}
        <span class="toolbar-count">{countLabel(entries)}</span>
      </div>
      {loading ? (
        <div class="state">
          <Spinner />
          Chargement…
        </div>
      ) : (
        <FileTable {...props} />
      )}
    </>
  );
}
