import { openUrl } from "../bridge";
import type { PendingDescriptor } from "./pages";

export function PendingPage({ descriptor, appUrl }: { descriptor: PendingDescriptor; appUrl: string }) {
  return (
    <>
      <div class="page-head">
        <span class="pending-glyph">{descriptor.glyph}</span>
        <div>
          <h1>{descriptor.title}</h1>
          <div class="card-meta">{descriptor.subtitle}</div>
        </div>
      </div>
      <div style={{ maxWidth: "640px" }}>
        <p class="lead" style={{ marginBottom: "20px" }}>
          {descriptor.blurb}
        </p>
        <div class="alert alert-primary" style={{ marginBottom: "18px" }}>
          <span>✦</span>
          <div>
            <b>Pas encore disponible sur le poste.</b> Le drive parle WebDAV — il sert des fichiers et des dossiers, et
            rien d'autre. Cette fonctionnalité a besoin d'une API que le backend n'expose pas encore au client desktop.
            Elle arrivera ici dès qu'elle existera ; en attendant, elle fonctionne dans Vantorel.
          </div>
        </div>
        <button type="button" class="btn btn-primary btn-lg" onClick={() => openUrl(`${appUrl}${descriptor.webPath}`)}>
          Ouvrir dans Vantorel ↗
        </button>
      </div>
    </>
  );
}
