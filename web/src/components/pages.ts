import type { ActivityKind } from "../lib/types";

export interface PendingDescriptor {
  glyph: string;
  title: string;
  subtitle: string;
  blurb: string;
  webPath: string;
}

export const ASSISTANT_PAGE: PendingDescriptor = {
  glyph: "✦",
  title: "Quillon",
  subtitle: "Assistant de classement Vantorel",
  blurb:
    "Déposez un document : Quillon le lit, en extrait la donnée et le classe automatiquement. Il est le seul à pouvoir écrire dans la zone qu'il gère — vous la consultez uniquement.",
  webPath: "/app",
};

export const SHARE_PAGE: PendingDescriptor = {
  glyph: "🔗",
  title: "Partage",
  subtitle: "Liens révocables, échéances, destinataires",
  blurb:
    "Partagez l'accès à un document sans jamais envoyer le fichier : un lien daté, révocable à tout moment, dont chaque consultation est journalisée.",
  webPath: "/app",
};

export const LINKS_PAGE: PendingDescriptor = {
  glyph: "📋",
  title: "Liens actifs",
  subtitle: "Qui a accès à quoi, et jusqu'à quand",
  blurb: "La liste des liens en cours, leur échéance, leur dernier accès — et le journal d'audit exportable.",
  webPath: "/app",
};

export const REQUESTS_PAGE: PendingDescriptor = {
  glyph: "📨",
  title: "Demandes",
  subtitle: "Le circuit de validation des dépôts",
  blurb:
    "Dans les espaces imposés, un dépôt passe par une validation. Cet écran suit les demandes que vous avez faites et celles que vous devez valider.",
  webPath: "/app",
};

export const ACTIVITY_LABELS: Record<ActivityKind, { glyph: string; label: string }> = {
  downloaded: { glyph: "⬇", label: "Reçu du drive" },
  uploaded: { glyph: "⬆", label: "Envoyé au drive" },
  moved: { glyph: "→", label: "Renommé sur le drive — aucun octet renvoyé" },
  folder: { glyph: "📁", label: "Dossier créé" },
  removed: { glyph: "🗑", label: "Supprimé ici — retiré du drive ailleurs" },
  pushed: { glyph: "🗑", label: "Supprimé du drive — retiré ici" },
  conflict: { glyph: "⚠", label: "Conflit — copie locale mise de côté" },
};

export interface DemoConnector {
  id: string;
  name: string;
  kind: "api" | "mcp";
  glyph: string;
  ink: string;
  collects: string;
  available: boolean;
}

export const DEMO_CONNECTORS: DemoConnector[] = [
  { id: "google-drive", name: "Google Drive", kind: "api", glyph: "▲", ink: "#1a73e8", collects: "Documents, feuilles de calcul et PDF des dossiers que vous partagez.", available: true },
  { id: "onedrive", name: "OneDrive / SharePoint", kind: "api", glyph: "☁", ink: "#0364b8", collects: "Fichiers Office et bibliothèques de documents de l'organisation.", available: true },
  { id: "gmail", name: "Gmail", kind: "api", glyph: "✉", ink: "#ea4335", collects: "Pièces jointes des e-mails : factures, devis, contrats signés.", available: true },
  { id: "pennylane", name: "Pennylane", kind: "api", glyph: "₽", ink: "#1f7a5a", collects: "Factures d'achat et de vente, écritures et justificatifs comptables.", available: true },
  { id: "qonto", name: "Qonto", kind: "api", glyph: "◍", ink: "#6c5ce7", collects: "Relevés bancaires et justificatifs de transaction.", available: true },
  { id: "dropbox", name: "Dropbox", kind: "api", glyph: "◈", ink: "#0061ff", collects: "Fichiers des dossiers partagés de l'équipe.", available: false },
  { id: "mcp-registre", name: "Registre du commerce", kind: "mcp", glyph: "⚖", ink: "#b3402e", collects: "Statuts, Kbis et actes déposés — récupérés à la demande de Quillon.", available: true },
  { id: "mcp-interne", name: "Serveur MCP interne", kind: "mcp", glyph: "⌗", ink: "#4c1d95", collects: "Vos outils métier, exposés à Quillon par votre propre serveur MCP.", available: true },
  { id: "mcp-notion", name: "Notion", kind: "mcp", glyph: "N", ink: "#09090b", collects: "Pages et bases de données : comptes rendus, procédures, fiches client.", available: true },
  { id: "mcp-github", name: "GitHub", kind: "mcp", glyph: "⑂", ink: "#3f3f46", collects: "Documentation technique et notes de version des dépôts.", available: false },
];

export function connectedCountLabel(n: number): string {
  if (n === 0) return "Aucun compte connecté";
  const s = n > 1 ? "s" : "";
  return `${n} compte${s} connecté${s}`;
}
