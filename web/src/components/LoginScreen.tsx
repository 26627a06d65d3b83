import { useState } from "preact/hooks";
import { api } from "../api";
import { openUrl } from "../bridge";
import { errorMessage, hasCode } from "../lib/errors";
import type { Session } from "../lib/types";
import { BrandMark, BrandWord } from "./Brand";
import { Spinner } from "./Spinner";

const EMAIL_SHAPE = /.+@.+\..+/s;

export function LoginScreen({ session, onSession }: { session: Session; onSession: (s: Session) => void }) {
  const [mode, setMode] = useState<"token" | "browser">("token");
  const [email, setEmail] = useState(session.username ?? "");
  const [token, setToken] = useState("");
  const [reveal, setReveal] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const webLink = `${session.appUrl}/app`;

  async function connectWithToken(e: Event) {
    e.preventDefault();
    if (busy) return;
    if (!EMAIL_SHAPE.test(email.trim())) {
      setError("Entrez une adresse e-mail valide.");
      return;
    }
    if (token.trim() === "") {
      setError("Collez le jeton généré dans Vantorel.");
      return;
    }
    setError("");
    setBusy(true);
    try {
      // Sent as typed: the command trims both itself.
      const next = await api.connectWithToken(email, token);
      onSession(next);
    } catch (err) {
      setError(
        hasCode(err, "unauthorized")
          ? "E-mail ou jeton refusé. Vérifiez que le jeton n'a pas été révoqué."
          : errorMessage(err),
      );
    } finally {
      setBusy(false);
    }
  }

  async function connectWithBrowser() {
    if (busy) return;
    setError("");
    setBusy(true);
    try {
      onSession(await api.connectWithBrowser());
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setBusy(false);
    }
  }

  // Until the keyring opens, the stored account cannot be restored: say so rather than look signed out.
  const alertText = error || session.keychainError;
  const errorAlert = alertText ? <div class="alert alert-error">{alertText}</div> : null;

  return (
    <div class="login">
      <div class="login-left">
        <div class="login-brand">
          <BrandMark />
          <BrandWord />
        </div>
        <div class="login-body">
          <h1>Bon retour</h1>
          <p class="login-sub">
            {mode === "token"
              ? "Connectez votre drive avec le jeton généré dans Vantorel."
              : "Connectez-vous à votre espace Vantorel."}
          </p>
          <div class="login-providers">
            <button type="button" class="btn btn-outline" disabled={busy} onClick={connectWithBrowser}>
              <span class="logo-google" />
              Continuer avec Google
            </button>
            <div class="login-providers-row">
              <button type="button" class="btn btn-outline" disabled={busy} onClick={connectWithBrowser}>
                <span style={{ fontSize: "15px" }} />
                Apple
              </button>
              <button type="button" class="btn btn-outline" disabled={busy} onClick={connectWithBrowser}>
                <span class="logo-microsoft">
                  <i />
                  <i />
                  <i />
                  <i />
                </span>
                Microsoft
              </button>
            </div>
          </div>
          <div class="divider">OU</div>
          {mode === "token" ? (
            <form class="login-form" onSubmit={connectWithToken} noValidate>
              <label class="field">
                Adresse e-mail
                <input
                  class="input"
                  type="email"
                  autocomplete="email"
                  placeholder="prenom.nom@organisation.fr"
                  value={email}
                  onInput={(e) => {
                    setEmail(e.currentTarget.value);
                    setError("");
                  }}
                />
              </label>
              <div class="field">
                <div class="field-head">
                  <label class="field-label" for="login-token">
                    Jeton de montage
                  </label>
                  <button type="button" class="btn-link" onClick={() => openUrl(webLink)}>
                    Où le trouver{"\u00a0"}?
                  </button>
                </div>
                <div class="secret">
                  <input
                    id="login-token"
                    class="input"
                    type={(reveal ? "text" : "password") as "text"}
                    autocomplete="off"
                    spellcheck={false}
                    placeholder={"\u2022".repeat(16)}
                    value={token}
                    onInput={(e) => {
                      setToken(e.currentTarget.value);
                      setError("");
                    }}
                  />
                  <button type="button" onClick={() => setReveal(!reveal)}>
                    {reveal ? "Masquer" : "Afficher"}
                  </button>
                </div>
              </div>
              {errorAlert}
              <button type="submit" class="btn btn-primary btn-lg btn-block" disabled={busy}>
                {busy ? <Spinner light /> : "Connecter mon drive"}
              </button>
            </form>
          ) : (
            <div class="login-form">
              <div class="alert alert-primary">
                <span>✦</span>
                <span>
                  La connexion par compte Vantorel ouvre votre navigateur, où vous vous authentifiez normalement
                  (Google, Microsoft, lien magique…). L'application ne voit jamais votre mot de passe.
                </span>
              </div>
              {errorAlert}
              <button type="button" class="btn btn-primary btn-lg btn-block" disabled={busy} onClick={connectWithBrowser}>
                {busy ? (
                  <>
                    <Spinner light />
                    En attente du navigateur…
                  </>
                ) : (
                  "Se connecter avec Vantorel"
                )}
              </button>
            </div>
          )}
          <button
            type="button"
            class="btn btn-ghost btn-block"
            style={{ marginTop: "14px" }}
            onClick={() => {
              setMode(mode === "token" ? "browser" : "token");
              setError("");
            }}
          >
            {mode === "token" ? "Se connecter avec mon compte Vantorel" : "Utiliser un jeton de montage"}
          </button>
        </div>
        <div class="login-foot">
          <span>
            Le jeton se génère dans Vantorel{"\u00a0"}:{" "}
            <button type="button" class="btn-link" onClick={() => openUrl(webLink)}>
              Documents → Drive
            </button>
          </span>
          <span>🔒 Chiffré de bout en bout</span>
        </div>
      </div>
      <div class="login-right">
        <div class="login-right-tag">Vantorel Drive</div>
        <div>
          <h2>Partagez l'accès, jamais le fichier.</h2>
          <p>
            Des liens révocables, une sauvegarde isolée et un classement automatique — vos documents restent chez
            vous.
          </p>
          <div class="login-figure">[ capture de l'app / drive ]</div>
        </div>
        <div class="login-right-foot">
          <span>RGPD</span>
          <span>Certifié ISO 27001</span>
          <span>Hébergé en UE</span>
        </div>
      </div>
    </div>
  );
}
