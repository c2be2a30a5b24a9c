import { memo, useEffect, useId, useRef } from "react";
import { cn } from "../../base/cn";
import { isValidPeerIdInput, normalizePeerIdInput } from "./sidebarModel";

export const INVALID_PEER_ID_TEXT = "Invalid peer ID format (must be 64 hex characters)";
export const OWN_PEER_ID_TEXT = "This is your own peer ID: you cannot send a contact request to yourself";

/** Why the typed id cannot be requested; null when it can (or nothing is typed yet). */
export function peerIdInputProblem(value: string, ownPeerId: string | null | undefined): string | null {
  if (value === "") return null;
  if (!isValidPeerIdInput(value)) return INVALID_PEER_ID_TEXT;
  // A request to oneself would be repeated through the server for ever and never answered.
  if (ownPeerId && normalizePeerIdInput(value) === ownPeerId.toLowerCase()) return OWN_PEER_ID_TEXT;
  return null;
}

export const AddContactDialog = memo(function AddContactDialog({
  ownPeerId,
  value,
  onChange,
  onSend,
  onClose,
}: {
  /** The user's own id, which cannot be requested. */
  ownPeerId?: string | null;
  value: string;
  onChange: (text: string) => void;
  /** Given the id to request: trimmed and lower-cased. */
  onSend: (peerId: string) => void;
  onClose: () => void;
}) {
  const headingId = useId();
  const fieldId = useId();
  const hintId = useId();
  const field = useRef<HTMLInputElement>(null);
  const problem = peerIdInputProblem(value, ownPeerId);
  const valid = isValidPeerIdInput(value) && problem === null;
  const invalid = problem !== null;

  useEffect(() => {
    field.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const send = () => {
    if (!valid) return;
    onSend(normalizePeerIdInput(value));
  };

  return (
    <div
      data-testid="add-contact-backdrop"
      className="fixed inset-0 z-50 flex items-center justify-center bg-overlay/50 p-4"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div role="dialog" aria-modal="true" aria-labelledby={headingId} className="w-full max-w-md rounded-lg border border-border-subtle bg-card p-5 font-mono">
        <h2 id={headingId} className="text-base font-bold text-text-strong">
          Add Contact
        </h2>
        <p className="mt-1 text-xs text-text-subtle">Enter the peer ID to send a contact request</p>
        <label htmlFor={fieldId} className="mt-4 block text-xs font-semibold">
          Peer ID
        </label>
        <input
          id={fieldId}
          ref={field}
          value={value}
          placeholder="e.g., a1b2c3d4e5f6..."
          aria-invalid={invalid}
          aria-describedby={hintId}
          spellCheck={false}
          autoComplete="off"
          onChange={(event) => onChange(event.target.value)}
          // Enter does nothing here: the request goes out only from the button.
          onKeyDown={(event) => {
            if (event.key === "Enter") event.preventDefault();
          }}
          className={cn(
            "mt-1 w-full rounded border bg-surface-0 px-2 py-1.5 text-xs",
            invalid ? "border-status-danger text-status-danger" : "border-input",
          )}
        />
        <p id={hintId} className={cn("mt-1 text-xs", invalid ? "text-status-danger" : "text-text-subtle")}>
          {problem ?? "The hexadecimal peer ID (public key)"}
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" onClick={onClose} className="rounded border border-input px-3 py-1.5 text-xs hover:bg-surface-2">
            Cancel
          </button>
          <button
            type="button"
            disabled={!valid}
            onClick={send}
            className="rounded bg-primary px-3 py-1.5 text-xs text-primary-foreground disabled:opacity-50"
          >
            Send Request
          </button>
        </div>
      </div>
    </div>
  );
});
