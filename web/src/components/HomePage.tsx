import type { Zone } from "../lib/types";
import { Spinner } from "./Spinner";

interface Props {
  zones: Zone[] | null;
  error: string;
  syncZone: string | null;
  onOpen: (path: string) => void;
  onSettings: () => void;
}

export function HomePage({ zones, error, syncZone, onOpen, onSettings }: Props) {
  if (zones == null) {
    return (
      <div class="state">
        <Spinner />
        Chargement des espaces…
      </div>
    );
  }
  return (
    <>
      <div class="page-head">
        <h1>Accueil</h1>
      </div>
      {error && (
        <div class="alert alert-error" style={{ marginBottom: "16px" }}>
          {error}
        </div>
      )}
      {!syncZone && zones.length > 0 && (
        <div class="alert alert-primary" style={{ marginBottom: "20px" }}>
          <span>✦</span>
          <div style={{ flex: 1 }}>
            <b>Aucun espace synchronisé.</b> Choisissez celui que votre dossier local doit tenir en miroir —
            l'application ne le devine pas, les espaces portent le nom que votre organisation leur donne.
          </div>
          <button type="button" class="btn btn-primary" onClick={onSettings}>
            Choisir
          </button>
        </div>
      )}
      <div class="card card-pad" style={{ marginBottom: "24px" }}>
        <h2>Comment se rangent vos documents</h2>
        <div class="card-hint">
          Chaque espace a ses propres règles d'écriture. L'application les lit sur le serveur, elle ne les devine pas.
        </div>
        <div class="legend">
          <LegendItem glyph="🗂" title="Votre espace" text="Liberté totale : créer, modifier, supprimer." />
          <LegendItem
            glyph="🔒"
            title="Espace imposé"
            text="Vous ne pouvez pas y écrire directement. Un dépôt part en demande auprès du responsable, qui valide ou refuse."
          />
          <LegendItem
            glyph="🔄"
            title="Espace synchronisé"
            text="Un seul espace est tenu en miroir avec votre dossier local."
          />
        </div>
      </div>
      {zones.length === 0 ? (
        <div class="state">
          <span class="state-glyph">🗂</span>
          <b>Aucun espace</b>
          <p>Le serveur ne sert aucun dossier à la racine du drive.</p>
        </div>
      ) : (
        <>
          <div class="section-label">Espaces</div>
          <div class="zone-grid">
            {zones.map((z) => (
              <button type="button" key={z.path} class="zone-card" onClick={() => onOpen(z.path)}>
                <span class="folder-icon" />
                <span class="card-text">
                  <span class="card-name">{z.name}</span>
                  <span class="card-meta zone-meta">
                    {z.writable ? "Lecture et écriture" : "Lecture seule · dépôt sur demande"}
                    {z.path === syncZone && (
                      <>
                        {" "}
                        <span class="zone-synced">· synchronisé</span>
                      </>
                    )}
                  </span>
                </span>
              </button>
            ))}
          </div>
        </>
      )}
    </>
  );
}

function LegendItem({ glyph, title, text }: { glyph: string; title: string; text: string }) {
  return (
    <div class="legend-item">
      <span class="legend-glyph">{glyph}</span>
      <div>
        <b>{title}</b>
        <span>{text}</span>
      </div>
    </div>
  );
}
