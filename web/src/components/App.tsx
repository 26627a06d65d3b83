import { useCallback, useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { listen } from "../bridge";
import type { Session } from "../lib/types";
import { LoginScreen } from "./LoginScreen";
import { MainScreen } from "./MainScreen";
import { Spinner } from "./Spinner";

export function App() {
  const [session, setSession] = useState<Session | null>(null);

  useEffect(() => {
    // A refused session leaves the boot spinner: there is nothing else to try.
    api.getSession().then(setSession, () => {});
  }, []);

  useEffect(() => {
    // The native side restores the session later when the keyring was locked at start.
    const unlisten = listen<Session>("session:changed", ({ payload }) => setSession(payload));
    return () => {
      unlisten.then((stop) => stop(), () => {});
    };
  }, []);

  const signOut = useCallback(() => {
    setSession((s) => (s ? { ...s, connected: false } : s));
  }, []);

  if (!session) {
    return (
      <div class="boot">
        <Spinner />
      </div>
    );
  }
  if (session.connected) {
    return <MainScreen session={session} onSession={setSession} onSignOut={signOut} />;
  }
  return <LoginScreen session={session} onSession={setSession} />;
}
