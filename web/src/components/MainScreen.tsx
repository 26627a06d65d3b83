import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, syncEvents } from "../api";
import { messageBox, openDialog } from "../bridge";
import { errorMessage, hasCode, isAppError } from "../lib/errors";
import { initials, statusDotClass, statusText } from "../lib/format";
import { useAlive, useDemoConnections, useSyncFeed, useToastQueue } from "../lib/hooks";
import { useMotion } from "../lib/motion";
import {
  type Chip,
  childPath,
  chooseZone,
  filterEntries,
  isWithin,
  isWritableHere,
  localCopyPath,
  renameTarget,
  requestPath,
} from "../lib/paths";
import type { Entry, Session, Zone } from "../lib/types";
import { ActivityPage } from "./ActivityPage";
import { BrandMark, BrandWord } from "./Brand";
import { ConnectorsPage } from "./ConnectorsPage";
import { DetailsDrawer } from "./DetailsDrawer";
import { FolderView } from "./FolderView";
import { HomePage } from "./HomePage";
import { NameDialog } from "./NameDialog";
import { PendingPage } from "./PendingPage";
import {
  ASSISTANT_PAGE,
  LINKS_PAGE,
  REQUESTS_PAGE,
  SHARE_PAGE,
  type PendingDescriptor,
} from "./pages";
import { SettingsPage } from "./SettingsPage";
import { ToastStack } from "./ToastStack";
import { Spinner } from "./Spinner";

export type View =
  | { kind: "files"; path: string }
  | { kind: "pending"; pending: PendingDescriptor }
  | { kind: "connectors" }
  | { kind: "activity" }
  | { kind: "settings" };

type Dialog = { kind: "newFolder"; parent: string } | { kind: "rename"; entry: Entry; folder: string };

interface Props {
  session: Session;
  onSession: (s: Session) => void;
  onSignOut: () => void;
}

export function MainScreen({ session, onSession, onSignOut }: Props) {
  const alive = useAlive();
  const [zones, setZones] = useState<Zone[] | null>(null);
  const [view, setView] = useState<View>({ kind: "files", path: "/" });
  const [entries, setEntries] = useState<Entry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [filter, setFilter] = useState("");
  const [chip, setChip] = useState<Chip>("all");
  const [busyPath, setBusyPath] = useState<string | null>(null);
  const [inspected, setInspected] = useState<Entry | null>(null);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const feed = useSyncFeed({ ...syncEvents, getSyncStatus: api.getSyncStatus });
  const toasts = useToastQueue();
  const demo = useDemoConnections();
  const contentRef = useRef<HTMLElement>(null);

  const currentFolder = view.kind === "files" ? view.path : null;
  const atHome = currentFolder === "/";
  const writableHere = isWritableHere(zones, currentFolder);
  const shownFolder = useRef(currentFolder);
  shownFolder.current = currentFolder;

  const navigate = useCallback((path: string) => {
    setFilter("");
    setChip("all");
    setInspected(null);
    // A folder's listing starts in the same update as its heading: otherwise one
    // frame would show the new folder's name over the previous folder's rows
    // (or its error line) before the listing effect runs.
    if (path !== "/") {
      setLoading(true);
      setError("");
    }
    setView({ kind: "files", path });
  }, []);

  const signOutIfUnauthorized = useCallback(
    (err: unknown): boolean => {
      if (isAppError(err) && err.code === "unauthorized") {
        onSignOut();
        return true;
      }
      return false;
    },
    [onSignOut],
  );

  // Zone list, and the automatic zone choice when the session has none. A
  // fetch overtaken by a newer one is dropped, so an older list never wins.
  // It is fetched again when the session is replaced, and when the settings
  // page changes a zone's write rights (which answers no session).
  const zoneSeq = useRef(0);
  const [zonesWanted, setZonesWanted] = useState(0);
  const refetchZones = useCallback(() => setZonesWanted((n) => n + 1), []);
  useEffect(() => {
    const started = session;
    const seq = ++zoneSeq.current;
    api.listZones().then(
      (list) => {
        if (!alive.current || seq !== zoneSeq.current) return;
        setZones(list);
        if (started.syncZone || list.length === 0) return;
        const chosen = chooseZone(list);
        if (!chosen) return;
        api.setSyncZone(chosen.path).then(
          (next) => alive.current && onSession(next),
          () => {},
        );
      },
      (err) => {
        if (!alive.current || seq !== zoneSeq.current) return;
        setZones([]);
        if (signOutIfUnauthorized(err)) return;
        setError(errorMessage(err));
      },
    );
  }, [session, zonesWanted]);

  // Only the newest listing may fill the table: an older answer arriving late
  // would otherwise show one folder's entries under another folder's name.
  const listSeq = useRef(0);
  const list = useCallback(
    async (folder: string) => {
      const seq = ++listSeq.current;
      setLoading(true);
      setError("");
      try {
        const answer = await api.listDir(folder);
        if (alive.current && seq === listSeq.current) setEntries(answer);
      } catch (err) {
        if (!alive.current || signOutIfUnauthorized(err)) return;
        if (seq === listSeq.current) {
          setEntries([]);
          setError(errorMessage(err));
        }
      } finally {
        if (alive.current && seq === listSeq.current) setLoading(false);
      }
    },
    [signOutIfUnauthorized],
  );

  useEffect(() => {
    if (view.kind === "files" && view.path !== "/") list(view.path);
  }, [view, session]);

  useEffect(() => {
    if (contentRef.current) contentRef.current.scrollTop = 0;
  }, [view]);

  /** Lists the folder an action started in again, if it is still the one shown. */
  const refresh = (folder: string) => {
    if (folder !== "/" && shownFolder.current === folder) list(folder);
  };

  const runOnEntry = async (entry: Entry, action: () => Promise<void>) => {
    setBusyPath(entry.path);
    try {
      await action();
    } catch (err) {
      if (signOutIfUnauthorized(err)) return;
      toasts.push(
        hasCode(err, "not_found")
          ? `« ${entry.name} » est référencé dans le drive, mais le serveur n'en a aucun contenu.`
          : errorMessage(err),
        "error",
      );
    } finally {
      if (alive.current) setBusyPath(null);
    }
  };

  const openEntry = (entry: Entry) => {
    if (entry.isDir) {
      navigate(entry.path);
      return;
    }
    runOnEntry(entry, async () => {
      await api.openFile(entry.path);
    });
  };

  const downloadEntry = (entry: Entry) =>
    runOnEntry(entry, async () => {
      const saved = await api.downloadFile(entry.path);
      toasts.push(`« ${entry.name} » téléchargé dans ${saved}`);
    });

  const deleteEntry = async (entry: Entry) => {
    const folder = currentFolder ?? "/";
    const message = entry.isDir
      ? `Supprimer « ${entry.name} » et tout ce qu'il contient ? Cette action retire le dossier du drive pour toute l'organisation.`
      : `Supprimer « ${entry.name} » du drive ?`;
    const confirmed = await messageBox(message, "Confirmer la suppression", "warning").catch(() => false);
    if (!confirmed || !alive.current) return;
    await runOnEntry(entry, async () => {
      await api.deleteEntry(requestPath(entry.path, entry.isDir));
      toasts.push(`« ${entry.name} » supprimé.`);
      setInspected(null);
      refresh(folder);
    });
  };

  const confirmRename = (entry: Entry, folder: string, name: string) => {
    setDialog(null);
    if (name === entry.name) return;
    runOnEntry(entry, async () => {
      await api.renameEntry(
        requestPath(entry.path, entry.isDir),
        requestPath(renameTarget(entry.path, name), entry.isDir),
      );
      toasts.push(`Renommé en « ${name} ».`);
      setInspected(null);
      refresh(folder);
    });
  };

  const confirmNewFolder = async (parent: string, name: string) => {
    setDialog(null);
    try {
      await api.createFolder(childPath(parent, name));
      toasts.push(`Dossier « ${name} » créé.`);
      refresh(parent);
    } catch (err) {
      if (!signOutIfUnauthorized(err)) toasts.push(errorMessage(err), "error");
    }
  };

  const upload = async () => {
    const folder = currentFolder;
    if (folder == null || folder === "/") return;
    let picked: string | string[] | null;
    try {
      picked = await openDialog({ directory: false, multiple: true, title: "Envoyer des fichiers" });
    } catch {
      return;
    }
    const paths = picked == null ? [] : typeof picked === "string" ? [picked] : picked;
    if (paths.length === 0) return;
    try {
      for (const localPath of paths) await api.uploadFile(folder, localPath);
    } catch (err) {
      if (!signOutIfUnauthorized(err)) toasts.push(errorMessage(err), "error");
      return;
    }
    toasts.push(paths.length > 1 ? `${paths.length} fichiers envoyés.` : "Fichier envoyé.");
    refresh(folder);
  };

  const openNewFolder = () => {
    if (currentFolder) setDialog({ kind: "newFolder", parent: currentFolder });
  };

  const shown = useMemo(() => filterEntries(entries, filter, chip), [entries, filter, chip]);
  const { status, activity, progress } = feed.current;
  const pulse = useMotion<HTMLSpanElement>("pulse", statusDotClass(status.phase) === "busy");

  const signOutLink = async () => {
    try {
      await api.disconnect();
    } catch {
      return;
    }
    onSignOut();
  };

  const isPending = (p: PendingDescriptor) => view.kind === "pending" && view.pending === p;

  let page;
  if (view.kind === "files" && view.path === "/") {
    page = (
      <HomePage
        zones={zones}
        error={error}
        syncZone={session.syncZone}
        onOpen={navigate}
        onSettings={() => setView({ kind: "settings" })}
      />
    );
  } else if (view.kind === "files") {
    page = (
      <FolderView
        path={view.path}
        entries={shown}
        loading={loading}
        error={error}
        writable={writableHere}
        busyPath={busyPath}
        chip={chip}
        onChip={setChip}
        scrollElement={() => contentRef.current}
        onNavigate={navigate}
        onRequests={() => setView({ kind: "pending", pending: REQUESTS_PAGE })}
        onUpload={upload}
        onNewFolder={openNewFolder}
        onOpen={openEntry}
        onInspect={setInspected}
        onDownload={downloadEntry}
        onRename={(entry) => setDialog({ kind: "rename", entry, folder: view.path })}
        onDelete={deleteEntry}
      />
    );
  } else if (view.kind === "pending") {
    page = <PendingPage descriptor={view.pending} appUrl={session.appUrl} />;
  } else if (view.kind === "connectors") {
    page = <ConnectorsPage appUrl={session.appUrl} demo={demo} />;
  } else if (view.kind === "activity") {
    page = <ActivityPage activity={activity} status={status} syncRoot={session.syncRoot} />;
  } else {
    page = (
      <SettingsPage
        session={session}
        onSession={onSession}
        onSignOut={onSignOut}
        onBack={() => navigate("/")}
        onRightsChanged={refetchZones}
      />
    );
  }

  const syncing = status.phase === "syncing";
  const disabled = status.phase === "disabled";

  return (
    <div class="app">
      <aside class="sidebar">
        <div class="sidebar-brand">
          <BrandMark size={23} />
          <BrandWord />
        </div>
        <button
          type="button"
          class="btn btn-primary btn-block sidebar-new"
          disabled={!writableHere}
          title={writableHere ? "Créer un dossier ici" : "Ouvrez un espace dans lequel vous pouvez écrire"}
          onClick={openNewFolder}
        >
          ＋ Nouveau dossier
        </button>
        <nav>
          <NavButton icon="⌂" label="Accueil" active={atHome} onClick={() => navigate("/")} />
          {zones && zones.length > 0 && <div class="nav-group">Espaces</div>}
          {zones?.map((z) => (
            <NavButton
              key={z.path}
              icon={z.writable ? "🗂" : "🔒"}
              label={z.name}
              active={currentFolder != null && isWithin(currentFolder, z.path)}
              onClick={() => navigate(z.path)}
            />
          ))}
          <div class="nav-group">Vantorel</div>
          <NavButton
            icon="✦"
            label="Quillon"
            active={isPending(ASSISTANT_PAGE)}
            onClick={() => setView({ kind: "pending", pending: ASSISTANT_PAGE })}
          />
          <NavButton
            icon="🔌"
            label="Connecter vos comptes"
            badge={demo.connectedCount}
            active={view.kind === "connectors"}
            onClick={() => setView({ kind: "connectors" })}
          />
          <NavButton
            icon="📋"
            label="Liens actifs"
            active={isPending(LINKS_PAGE)}
            onClick={() => setView({ kind: "pending", pending: LINKS_PAGE })}
          />
          <NavButton
            icon="📨"
            label="Demandes"
            active={isPending(REQUESTS_PAGE)}
            onClick={() => setView({ kind: "pending", pending: REQUESTS_PAGE })}
          />
          <div class="nav-group">Ce poste</div>
          <NavButton
            icon="🕑"
            label="Activité"
            active={view.kind === "activity"}
            onClick={() => setView({ kind: "activity" })}
          />
          <NavButton
            icon="⚙"
            label="Réglages"
            active={view.kind === "settings"}
            onClick={() => setView({ kind: "settings" })}
          />
        </nav>
        <div class="sidebar-foot">
          <div class="sync-state" title={statusText(status)}>
            <span ref={pulse} class={`dot ${statusDotClass(status.phase)}`.trim()} />
            <span>{statusText(status)}</span>
          </div>
          {progress ? (
            <div class="sync-progress">
              <div>
                <div class="meter" style={{ marginBottom: "5px" }}>
                  <div
                    style={{
                      width: `${progress.total ? (progress.done / progress.total) * 100 : 0}%`,
                    }}
                  />
                </div>
                <div class="sync-progress-name">
                  {progress.direction === "up" ? "⬆" : "⬇"} {progress.name}
                </div>
              </div>
            </div>
          ) : (
            <div class="sync-state">
              <span class={session.syncRoot ? "dot" : "dot off"} />
              <span title={session.syncRoot ?? undefined}>{session.syncRoot ?? "Aucun dossier local"}</span>
            </div>
          )}
          <button type="button" class="btn-link sign-out" onClick={signOutLink}>
            Se déconnecter
          </button>
        </div>
      </aside>
      <div class="main">
        <header class="topbar">
          <div class="search">
            <span>⌕</span>
            <input
              class="input"
              type="text"
              placeholder={atHome ? "Rechercher dans Vantorel" : "Filtrer ce dossier"}
              value={filter}
              disabled={currentFolder == null || atHome}
              onInput={(e) => setFilter(e.currentTarget.value)}
            />
          </div>
          <div class="topbar-right">
            <button
              type="button"
              class="btn btn-outline"
              disabled={syncing || disabled}
              title={disabled ? "Choisissez d'abord un dossier local dans les réglages" : "Synchroniser maintenant"}
              onClick={() => api.syncNow().catch(() => {})}
            >
              {syncing ? (
                <>
                  <Spinner /> Synchronisation…
                </>
              ) : (
                "Synchroniser"
              )}
            </button>
            <div class="identity-group">
              <div class="avatar">{initials(session.username)}</div>
              <div class="identity">
                <div class="identity-name">{session.org ?? session.deviceName}</div>
                <div class="identity-mail">{session.username}</div>
              </div>
            </div>
          </div>
        </header>
        <main class="content" ref={contentRef}>
          {page}
        </main>
      </div>
      {inspected && (
        <DetailsDrawer
          entry={inspected}
          writable={writableHere}
          localCopy={localCopyPath(inspected.path, session.syncRoot, session.syncZone)}
          onClose={() => setInspected(null)}
          onOpen={() => openEntry(inspected)}
          onDownload={() => downloadEntry(inspected)}
          onShare={() => setView({ kind: "pending", pending: SHARE_PAGE })}
        />
      )}
      {dialog?.kind === "newFolder" && (
        <NameDialog
          title="Nouveau dossier"
          label="Nom du dossier"
          confirmLabel="Créer"
          onConfirm={(name) => confirmNewFolder(dialog.parent, name)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "rename" && (
        <NameDialog
          title="Renommer"
          label="Nouveau nom"
          initial={dialog.entry.name}
          confirmLabel="Renommer"
          onConfirm={(name) => confirmRename(dialog.entry, dialog.folder, name)}
          onCancel={() => setDialog(null)}
        />
      )}
      <ToastStack toasts={toasts.toasts} onDismiss={(id) => toasts.dismiss(id)} />
    </div>
  );
}

function NavButton(props: { icon: string; label: string; active: boolean; badge?: number; onClick: () => void }) {
  return (
    <button type="button" class={props.active ? "nav-item active" : "nav-item"} onClick={props.onClick}>
      <span class="nav-icon">{props.icon}</span>
      <span class="nav-label">{props.label}</span>
      {props.badge != null && props.badge > 0 && <span class="nav-badge">{props.badge}</span>}
    </button>
  );
}
