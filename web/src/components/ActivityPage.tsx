import { formatWhen, statusText } from "../lib/format";
import type { Activity, SyncStatus } from "../lib/types";
import { ACTIVITY_LABELS } from "./pages";
import { SlashBreakable } from "./PathText";

interface Props {
  activity: readonly Activity[];
  status: SyncStatus;
  syncRoot: string | null;
}

export function ActivityPage({ activity, status, syncRoot }: Props) {
  const text = statusText(status);
  return (
    <>
      <div class="page-head">
        <h1>Activité</h1>
        <span class="badge" title={text}>
          <span>{text}</span>
        </span>
      </div>
      {/* The sidebar's foot has one line for the status: a failure is read whole here. */}
      {status.phase === "error" && (
        <div class="alert alert-error activity-failure" role="alert">
          <span>⚠</span>
          <div>
            <SlashBreakable text={text} />
          </div>
        </div>
      )}
      {!syncRoot ? (
        <div class="state">
          <span class="state-glyph">🗂</span>
          <b>Aucun dossier local</b>
          <p>Choisissez un dossier dans les réglages pour lancer la synchronisation.</p>
        </div>
      ) : activity.length === 0 ? (
        <div class="state">
          <span class="state-glyph">🕑</span>
          <b>Rien à signaler</b>
          <p>Les transferts et les suppressions apparaîtront ici au fil des passes.</p>
        </div>
      ) : (
        <ul class="activity">
          {activity.map((a) => {
            const label = ACTIVITY_LABELS[a.kind] ?? { glyph: "•", label: a.kind };
            return (
              <li key={`${a.at}|${a.path}|${a.kind}`} class="activity-row">
                <span class="activity-glyph">{label.glyph}</span>
                <div class="activity-text">
                  <span class="card-name">{a.name}</span>
                  <span class="card-meta">
                    {label.label} · {a.path}
                  </span>
                </div>
                <span class="card-meta">{formatWhen(a.at)}</span>
              </li>
            );
          })}
        </ul>
      )}
    </>
  );
}
