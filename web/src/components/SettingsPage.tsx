import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { appVersion, autostart, openDialog, restart, updater } from "../bridge";
import { errorMessage } from "../lib/errors";
import { useAlive } from "../lib/hooks";
import { checkForUpdate, installUpdate, type UpdateState, type UpdaterPlugin } from "../lib/updater";
import type { Session, Zone } from "../lib/types";
import { Spinner } from "./Spinner";

interface Props {
  session: Session;
  onSession: (s: Session) => void;
  onSignOut: () => void;
  onBack: () => void;
  /** A zone's write rights changed: the main screen's own zone list is stale. */
  onRightsChanged: () => void;
}

const updaterPlugin: UpdaterPlugin = {
  check: () => updater.check(),
  downloadAndInstall: (onEvent) => updater.downloadAndInstall(onEvent),
  restart: () => restart(),
};

export function SettingsPage({ session, onSession, onSignOut, onBack, onRightsChanged }: Props) {
  const alive = useAlive();
  const [webdavField, setWebdavField] = useState(session.webdavUrl);
  const [appField, setAppField] = useState(session.appUrl);
  const [zones, setZones] = useState<Zone[]>([]);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [autoEnabled, setAutoEnabled] = useState<boolean | null>(null);
  const [autoBusy, setAutoBusy] = useState(false);
  const [version, setVersion] = useState("");
  const [update, setUpdate] = useState<UpdateState>({ kind: "idle" });

  const fetchZones = () =>
    api.listZones().then(
      (list) => alive.current && setZones(list),
      () => alive.current && setZones([]),
    );

  useEffect(() => {
    fetchZones();
    autostart.isEnabled().then(
      (v) => alive.current && setAutoEnabled(v === true),
      () => {},
    );
    appVersion().then(
      (v) => alive.current && setVersion(v),
      () => {},
    );
  }, []);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (err) {
      if (alive.current) setError(errorMessage(err));
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const toggleNotifications = () => run(async () => onSession(await api.setNotifications(!session.notifications)));

  const chooseRoot = () =>
    run(async () => {
      const picked = await openDialog({
        directory: true,
        multiple: false,
        title: "Choisir le dossier local synchronisé",
        defaultPath: session.syncRoot ?? undefined,
      });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      onSession(await api.setSyncRoot(path));
    });

  const chooseZone = (path: string) => {
    if (!path) return;
    run(async () => onSession(await api.setSyncZone(path)));
  };

  const setWritable = (zone: Zone, writable: boolean | null) =>
    run(async () => {
      await api.setZoneWritable(zone.path, writable);
      // The sidebar, the home cards and the folder toolbar read the main
      // screen's list: without a fetch they would keep showing the old rights.
      onRightsChanged();
      await fetchZones();
    });

  const saveHosts = () => run(async () => onSession(await api.setHosts(webdavField.trim(), appField.trim())));

  const reveal = () => run(async () => void (await api.revealSyncRoot()));

  const signOut = () =>
    run(async () => {
      await api.disconnect();
      onSignOut();
    });

  const toggleAutostart = async () => {
    if (autoEnabled == null || autoBusy) return;
    setAutoBusy(true);
    try {
      if (autoEnabled) {
        await autostart.disable();
        if (alive.current) setAutoEnabled(false);
      } else {
        await autostart.enable();
        if (alive.current) setAutoEnabled(true);
      }
    } catch {
      // The badge keeps its value.
    } finally {
      if (alive.current) setAutoBusy(false);
    }
  };

  const setUpdateIfShown = (s: UpdateState) => alive.current && setUpdate(s);
  const changed = webdavField.trim() !== session.webdavUrl || appField.trim() !== session.appUrl;

  return (
    <div class="settings">
      <div class="page-head">
        <h1>Réglages</h1>
        <button type="button" class="crumbs crumbs-back" onClick={onBack}>
          / retour au drive
        </button>
      </div>
      {error && (
        <div class="alert alert-error" style={{ marginBottom: "16px" }}>
          {error}
        </div>
      )}
      <section class="card card-pad">
        <h2>Compte</h2>
        <div class="card-hint">
          Le jeton de montage est conservé dans le trousseau du système, jamais en clair sur le disque.
        </div>
        <Row label="Utilisateur">{session.username || "—"}</Row>
        {session.org && <Row label="Organisation">{session.org}</Row>}
        <Row label="Appareil">{session.deviceName}</Row>
        <Row label="Révoquer l'accès">
          <button type="button" class="btn btn-destructive" disabled={busy} onClick={signOut}>
            Se déconnecter
          </button>
        </Row>
      </section>
      <section class="card card-pad">
        <h2>Synchronisation</h2>
        <div class="card-hint">
          Un dossier de ce poste est tenu en miroir avec un espace du drive. Les deux doivent être choisis —
          l'application ne devine ni l'un ni l'autre, et les espaces portent le nom que votre organisation leur donne.
        </div>
        <Row label="Espace synchronisé">
          {zones.length === 0 ? (
            session.syncZone || "Aucun espace"
          ) : (
            <select
              class="input zone-select"
              value={session.syncZone ?? ""}
              disabled={busy}
              onChange={(e) => {
                const value = e.currentTarget.value;
                if (value !== (session.syncZone ?? "")) chooseZone(value);
              }}
            >
              <option value="" disabled>
                Choisir un espace…
              </option>
              {zones.map((z) => (
                <option key={z.path} value={z.path}>
                  {z.name}
                </option>
              ))}
            </select>
          )}
        </Row>
        <Row label="Dossier local" title={session.syncRoot ?? undefined}>
          {session.syncRoot || "Aucun dossier choisi"}
        </Row>
        <Row label="">
          <span class="row-buttons">
            <button type="button" class="btn btn-outline" disabled={busy} onClick={chooseRoot}>
              Choisir…
            </button>
            <button type="button" class="btn btn-outline" disabled={busy || !session.syncRoot} onClick={reveal}>
              Ouvrir
            </button>
          </span>
        </Row>
      </section>
      {zones.length > 0 && (
        <section class="card card-pad">
          <h2>Droits d'écriture</h2>
          <div class="card-hint">
            L'application demande au serveur, pour chaque espace, s'il accepte l'écriture (l'en-tête <code>Allow</code>{" "}
            d'un <code>OPTIONS</code>) — elle ne le suppose pas. Mais ce serveur répond la{" "}
            <b>même liste pour tous les chemins</b> : il annonce donc <code>PUT</code> même sur un espace en lecture
            seule. En attendant qu'il réponde par chemin, vous pouvez le corriger ici.
          </div>
          <div class="rights">
            {zones.map((z) => {
              const [badgeClass, badgeText, buttonText, sent] = rightsOf(z);
              return (
                <div class="rights-row" key={z.path}>
                  <div class="rights-line">
                    <span class="rights-name">{z.name}</span>
                    <span class="rights-controls">
                      <span class={badgeClass}>{badgeText}</span>
                      <button type="button" class="btn btn-outline" disabled={busy} onClick={() => setWritable(z, sent)}>
                        {buttonText}
                      </button>
                    </span>
                  </div>
                  <code class="allow-header" title="Réponse du serveur à OPTIONS">
                    Allow: {z.allow ?? "(aucun en-tête renvoyé)"}
                  </code>
                </div>
              );
            })}
          </div>
          <div class="alert alert-primary" style={{ marginTop: "14px" }}>
            <span>✦</span>
            <div>
              <b>Un forçage ne change aucun droit.</b> Le serveur décide toujours : une écriture qu'il refuse revient en
              403. Cela ne fait que dire à l'application ce que le <code>Allow</code> du serveur ne sait pas exprimer.
            </div>
          </div>
        </section>
      )}
      <section class="card card-pad">
        <h2>Application</h2>
        <div class="card-hint">
          Vantorel Drive est un agent : il travaille en arrière-plan, la fenêtre n'est que sa façade. Fermer la fenêtre
          le met en veille, il ne s'arrête que par « Quitter » dans la zone de notification.
        </div>
        <Row label="Version">{version || "—"}</Row>
        {autoEnabled != null && (
          <Row label="Démarrer avec la session">
            <OnOff on={autoEnabled} disabled={autoBusy} onToggle={toggleAutostart} />
          </Row>
        )}
        <Row label="Prévenir sur le bureau">
          <OnOff on={session.notifications} disabled={busy} onToggle={toggleNotifications} />
        </Row>
        <p class="card-hint" style={{ marginTop: "-4px" }}>
          Uniquement lorsqu'un fichier a changé des deux côtés, ou que la synchronisation ne passe plus depuis plusieurs
          minutes. Jamais fichier par fichier.
        </p>
        <Row label="Mises à jour">
          <UpdateControl
            state={update}
            onCheck={() => checkForUpdate(updaterPlugin, setUpdateIfShown)}
            onInstall={() => installUpdate(updaterPlugin, setUpdateIfShown)}
          />
        </Row>
      </section>
      <section class="card card-pad">
        <h2>Serveurs</h2>
        <div class="card-hint" style={{ marginBottom: "12px" }}>
          Par défaut, la production. À changer seulement pour viser un autre environnement.
        </div>
        <label class="field" style={{ marginBottom: "12px" }}>
          Hôte WebDAV (montage)
          <input
            class="input"
            type="text"
            spellcheck={false}
            value={webdavField}
            onInput={(e) => setWebdavField(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          Hôte de l'application (connexion)
          <input
            class="input"
            type="text"
            spellcheck={false}
            value={appField}
            onInput={(e) => setAppField(e.currentTarget.value)}
          />
        </label>
        <Row label="" style={{ marginTop: "8px" }}>
          <button type="button" class="btn btn-outline" disabled={busy || !changed} onClick={saveHosts}>
            Enregistrer
          </button>
        </Row>
      </section>
    </div>
  );
}

function rightsOf(z: Zone): [string, string, string, boolean | null] {
  if (z.writable && !z.forced) return ["badge badge-success", "Écriture", "Marquer en lecture seule", false];
  if (z.writable) return ["badge badge-primary", "Écriture forcée", "Suivre le serveur", null];
  if (!z.forced) return ["badge", "Lecture seule", "Forcer l'écriture", true];
  return ["badge badge-primary", "Lecture seule forcée", "Suivre le serveur", null];
}

function Row(props: {
  label: string;
  title?: string;
  style?: Record<string, string>;
  children: preact.ComponentChildren;
}) {
  return (
    <div class="row" style={props.style}>
      <span class="row-key">{props.label}</span>
      <span class="row-val" title={props.title}>
        {props.children}
      </span>
    </div>
  );
}

function OnOff({ on, disabled, onToggle }: { on: boolean; disabled: boolean; onToggle: () => void }) {
  return (
    <span class="row-controls">
      {on ? <span class="badge badge-success">Activé</span> : <span class="badge">Désactivé</span>}
      <button type="button" class="btn btn-outline" disabled={disabled} onClick={onToggle}>
        {on ? "Désactiver" : "Activer"}
      </button>
    </span>
  );
}

function UpdateControl(props: { state: UpdateState; onCheck: () => void; onInstall: () => void }) {
  const { state } = props;
  return (
    <span class="row-controls update-control">
      <UpdateBadge state={state} />
      {state.kind === "available" ? (
        <button type="button" class="btn btn-primary" onClick={props.onInstall}>
          Installer et redémarrer
        </button>
      ) : (
        <button
          type="button"
          class="btn btn-outline"
          disabled={state.kind === "checking" || state.kind === "installing"}
          onClick={props.onCheck}
        >
          Vérifier
        </button>
      )}
    </span>
  );
}

function UpdateBadge({ state }: { state: UpdateState }) {
  switch (state.kind) {
    case "idle":
      return <span class="row-val">Jamais vérifié</span>;
    case "checking":
      return (
        <span class="update-busy">
          <Spinner /> Vérification…
        </span>
      );
    case "current":
      return <span class="badge badge-success">À jour</span>;
    case "available":
      return <span class="badge badge-primary">Version {state.update.version}</span>;
    case "installing":
      return (
        <span class="update-busy">
          <Spinner />
          {state.progress == null ? "Téléchargement…" : `${state.progress} %`}
        </span>
      );
    case "installed":
      return <span class="badge badge-success">Installée — redémarrage</span>;
    case "error":
      return (
        <span class="badge badge-destructive" title={state.message}>
          Échec
        </span>
      );
  }
}
