import { useEffect, useRef, useState } from "preact/hooks";
import { isPlainName } from "../lib/paths";

interface Props {
  title: string;
  label: string;
  initial?: string;
  confirmLabel: string;
  onConfirm: (name: string) => void;
  onCancel: () => void;
}

export function NameDialog({ title, label, initial = "", confirmLabel, onConfirm, onCancel }: Props) {
  const [text, setText] = useState(initial);
  const [refused, setRefused] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const trimmed = text.trim();
  return (
    <div class="scrim" onClick={onCancel}>
      <div class="dialog-layer">
        <form
          class="card card-pad dialog"
          onClick={(e) => e.stopPropagation()}
          onSubmit={(e) => {
            e.preventDefault();
            if (!trimmed) return;
            // A "/" or a dot segment would turn a rename or a new folder into a move elsewhere.
            if (!isPlainName(trimmed)) setRefused(true);
            else onConfirm(trimmed);
          }}
        >
          <h2 style={{ marginBottom: "14px" }}>{title}</h2>
          <label class="field" style={{ marginBottom: "18px" }}>
            {label}
            <input
              ref={input}
              class="input"
              type="text"
              spellcheck={false}
              value={text}
              onInput={(e) => {
                setText(e.currentTarget.value);
                setRefused(false);
              }}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.preventDefault();
                  onCancel();
                }
              }}
            />
          </label>
          {refused && (
            <div class="alert alert-error" style={{ marginBottom: "14px" }}>
              Ce nom n'est pas permis : il ne peut pas contenir « / » ni être « . » ou « .. ».
            </div>
          )}
          <div class="dialog-buttons">
            <button type="button" class="btn btn-outline" onClick={onCancel}>
              Annuler
            </button>
            <button type="submit" class="btn btn-primary" disabled={!trimmed}>
              {confirmLabel}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
