import { openUrl } from "../bridge";
import type { DemoConnections } from "../lib/hooks";
import { DEMO_CONNECTORS, connectedCountLabel, type DemoConnector } from "./pages";
import { Spinner } from "./Spinner";

export function ConnectorsPage({ appUrl, demo }: { appUrl: string; demo: DemoConnections }) {
  return (
    <>
      <div class="page-head">
        <div>
          <h1>Connecter vos comptes</h1>
          <div class="card-meta">{connectedCountLabel(demo.connectedCount)}</div>
        </div>
      </div>
      <div style={{ maxWidth: "860px" }}>
        <p class="lead" style={{ marginBottom: "18px", maxWidth: "64ch" }}>
          Vos documents vivent déjà quelque part : dans un drive, dans une boîte mail, chez votre comptable. Plutôt que
          de vous demander de les déposer un par un, Vantorel va les y chercher — par l'API du service, ou par un
          serveur <b>MCP</b> que Quillon interroge à la demande.
        </p>
        <div class="alert alert-primary" style={{ marginBottom: "26px" }}>
          <span>✦</span>
          <div>
            <b>Démonstration.</b> Aucune connexion réelle n'est établie : ni flux OAuth, ni appel à un serveur MCP, et
            rien n'est collecté. Ces connecteurs montrent ce que Vantorel ira chercher — les autorisations arriveront
            avec le backend.
          </div>
        </div>
        <ConnectorSection
          title="Applications"
          hint="Une autorisation OAuth : vous accordez l'accès, Vantorel lit, vous révoquez quand vous voulez."
          connectors={DEMO_CONNECTORS.filter((c) => c.kind === "api")}
          demo={demo}
        />
        <ConnectorSection
          title="Serveurs MCP"
          hint="Le Model Context Protocol : un serveur expose vos outils métier à Quillon, qui les interroge lui-même."
          connectors={DEMO_CONNECTORS.filter((c) => c.kind === "mcp")}
          demo={demo}
        />
        <div class="alert" style={{ marginTop: "8px" }}>
          <span>🔒</span>
          <div>
            Un compte connecté n'est jamais copié en bloc : Quillon ne récupère que les documents qu'il sait classer, et
            chaque accès est journalisé.{" "}
            <button type="button" class="btn-link" onClick={() => openUrl(`${appUrl}/app`)}>
              Gérer les accès dans Vantorel ↗
            </button>
          </div>
        </div>
      </div>
    </>
  );
}

function ConnectorSection(props: { title: string; hint: string; connectors: DemoConnector[]; demo: DemoConnections }) {
  return (
    <section style={{ marginBottom: "28px" }}>
      <div class="section-label" style={{ marginBottom: "4px" }}>
        {props.title}
      </div>
      <div class="card-hint" style={{ marginBottom: "12px", maxWidth: "70ch" }}>
        {props.hint}
      </div>
      <div class="connector-grid">
        {props.connectors.map((c) => (
          <ConnectorCard key={c.id} connector={c} demo={props.demo} />
        ))}
      </div>
    </section>
  );
}

function ConnectorCard({ connector: c, demo }: { connector: DemoConnector; demo: DemoConnections }) {
  const state = demo.stateOf(c.id);
  const connected = state === "connected";
  let button;
  if (!c.available) {
    button = (
      <button type="button" class="btn btn-outline btn-block" disabled>
        Bientôt
      </button>
    );
  } else if (connected) {
    button = (
      <button type="button" class="btn btn-outline btn-block" onClick={() => demo.disconnect(c.id)}>
        Déconnecter
      </button>
    );
  } else {
    button = (
      <button
        type="button"
        class="btn btn-primary btn-block"
        disabled={state === "connecting"}
        onClick={() => demo.connect(c.id)}
      >
        {state === "connecting" ? (
          <>
            <Spinner light /> Connexion…
          </>
        ) : (
          "Connecter"
        )}
      </button>
    );
  }
  return (
    <div class={connected ? "connector connected" : "connector"} data-id={c.id}>
      <div class="connector-head">
        <span class="connector-glyph" style={{ color: c.ink }}>
          {c.glyph}
        </span>
        <div class="card-text">
          <div class="card-name">{c.name}</div>
          <div class="card-meta">{c.kind === "api" ? "Connexion API" : "Serveur MCP"}</div>
        </div>
        {connected && <span class="badge badge-success">Connecté</span>}
      </div>
      <div class="connector-collects">{c.collects}</div>
      {button}
    </div>
  );
}
