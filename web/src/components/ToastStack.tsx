import type { Toast } from "../lib/toasts";
import { SlashBreakable } from "./PathText";

export function ToastStack({ toasts, onDismiss }: { toasts: readonly Toast[]; onDismiss: (id: number) => void }) {
  if (toasts.length === 0) return null;
  return (
    <div class="toasts">
      {toasts.map((t) => (
        <div key={t.id} class={t.kind === "error" ? "toast error" : "toast"} role="status">
          <span>{t.kind === "error" ? "⚠" : "✓"}</span>
          <span class="body">
            <SlashBreakable text={t.message} />
          </span>
          <button type="button" class="icon-btn" onClick={() => onDismiss(t.id)}>
            ✕
          </button>
        </div>
      ))}
    </div>
  );
}
