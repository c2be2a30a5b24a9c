// The peer-info dialog and, in its place, the safety-number card. Modal:
// only its close buttons (and Escape) close it, a click on the backdrop does
// nothing. Escape on the safety number goes back to the peer info.

import { Check, Copy, X } from "lucide-react";
import { memo, useCallback, useEffect, useId, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import * as commands from "../../base/commands";
import { log } from "../../base/log";
import type { KnownKeyRecord } from "../../base/records";
import { StatusDot } from "../../base/StatusDot";
import { useNetwork } from "../../services/network/NetworkProvider";
import { contactsStore } from "../../stores/contacts";
import { Identicon } from "../common/Identicon";
import { contactSection, copyReported, knownKeyDate, presenceView } from "./peerInfoModel";
import { computeSafetyNumber, safetyRows } from "./safetyNumber";

const COPIED_MS = 2000;

function ModalCard({ labelledBy, onEscape, children }: { labelledBy: string; onEscape: () => void; children: ReactNode }) {
  const card = useRef<HTMLDivElement>(null);
  useEffect(() => {
    card.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      onEscape();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onEscape]);
  return (
    <div data-testid="peer-dialog-backdrop" className="fixed inset-0 z-50 flex items-center justify-center bg-overlay/50 p-4">
      <div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
        className="w-full max-w-[20rem] rounded-lg border border-border-subtle bg-card p-4 font-mono outline-none"
      >
        {children}
      </div>
    </div>
  );
}

export const SafetyNumberDialog = memo(function SafetyNumberDialog({
  localKey,
  remoteKey,
  remoteName,
  onClose,
}: {
  localKey: string;
  remoteKey: string;
  remoteName: string;
  onClose: () => void;
}) {
  const headingId = useId();
  const rows = safetyRows(computeSafetyNumber(localKey, remoteKey));
  return (
    <ModalCard labelledBy={headingId} onEscape={onClose}>
      <div className="flex items-center justify-between">
        <h2 id={headingId} className="text-sm font-bold text-text-strong">
          Safety Number
        </h2>
        <button type="button" aria-label="Close safety number" onClick={onClose} className="rounded p-1 text-text-subtle hover:bg-surface-2 hover:text-foreground">
          <X className="size-4" />
        </button>
      </div>
      <p className="mt-2 text-xs text-text-subtle">
        Compare this number with <b className="text-foreground">{remoteName}</b> using a separate channel (in person, phone, etc). If the numbers match, the
        connection is secure.
      </p>
      <div className="mt-3 flex justify-center gap-6 text-xs">
        <figure className="flex flex-col items-center gap-1">
          <Identicon publicKey={localKey} size={32} />
          <figcaption>you</figcaption>
        </figure>
        <figure className="flex flex-col items-center gap-1">
          <Identicon publicKey={remoteKey} size={32} />
          <figcaption>{remoteName}</figcaption>
        </figure>
      </div>
      <div data-testid="safety-number" className="mt-3 rounded border border-border-subtle bg-surface-1 p-3 text-center text-sm tracking-widest">
        {rows.map((row, i) => (
          <div key={i}>{row.join(" ")}</div>
        ))}
      </div>
      <p className="mt-2 text-center text-xs text-text-subtle">Both peers see the same number for the same conversation.</p>
    </ModalCard>
  );
});

function useContact(peerId: string) {
  return useSyncExternalStore(
    contactsStore.subscribeContacts,
    () => contactsStore.getContact(peerId),
    () => contactsStore.getContact(peerId),
  );
}

export const PeerInfoDialog = memo(function PeerInfoDialog({
  peerId,
  peerName,
  isConnected,
  presence,
  localKey,
  onClose,
}: {
  peerId: string;
  peerName: string;
  isConnected: boolean;
  presence?: string;
  localKey: string;
  onClose: () => void;
}) {
  const net = useNetwork();
  const headingId = useId();
  const [showSafety, setShowSafety] = useState(false);
  const [copied, setCopied] = useState(false);
  const [times, setTimes] = useState<Pick<KnownKeyRecord, "firstSeen" | "lastSeen"> | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const contact = useContact(peerId);

  useEffect(() => {
    let live = true;
    commands
      .dbGetKnownKey(peerId)
      .then((record) => {
        if (live && record) setTimes({ firstSeen: record.firstSeen, lastSeen: record.lastSeen });
      })
      .catch((err: unknown) => log.db.warn("failed to load known key:", err));
    return () => {
      live = false;
    };
  }, [peerId]);

  useEffect(
    () => () => {
      if (copyTimer.current) clearTimeout(copyTimer.current);
    },
    [],
  );

  const copy = useCallback(() => {
    void copyReported(peerId).then((ok) => {
      if (!ok) return;
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
    });
  }, [peerId]);

  const closeSafety = useCallback(() => setShowSafety(false), []);

  if (showSafety) return <SafetyNumberDialog localKey={localKey} remoteKey={peerId} remoteName={peerName} onClose={closeSafety} />;

  const shown = presenceView(presence, isConnected);
  const section = contactSection(contact);
  return (
    <ModalCard labelledBy={headingId} onEscape={onClose}>
      <div className="flex items-center justify-between">
        <h2 id={headingId} className="text-sm font-bold text-text-strong">
          Peer Info
        </h2>
        <button type="button" aria-label="Close peer info" onClick={onClose} className="rounded p-1 text-text-subtle hover:bg-surface-2 hover:text-foreground">
          <X className="size-4" />
        </button>
      </div>
      <div className="mt-3 flex flex-col items-center gap-1">
        <div className="relative">
          <Identicon publicKey={peerId} size={64} />
          <StatusDot status={shown.dot} size="md" className="absolute bottom-0 right-0" />
        </div>
        <p className="text-sm font-bold">{peerName}</p>
        <p data-testid="peer-presence" className={`text-xs ${shown.tone}`}>
          {shown.word}
        </p>
      </div>
      <p className="mt-3 text-xs font-semibold">Public Key</p>
      <div className="mt-1 flex items-center gap-1">
        <code data-testid="peer-public-key" className="min-w-0 flex-1 truncate rounded bg-surface-1 px-2 py-1 text-xs">
          {peerId}
        </code>
        <button type="button" aria-label="Copy public key" onClick={copy} className="rounded p-1 text-text-subtle hover:bg-surface-2 hover:text-foreground">
          {copied ? <Check data-testid="copied-mark" className="size-4 text-status-success" /> : <Copy className="size-4" />}
        </button>
      </div>
      {times && (
        <div className="mt-3 grid grid-cols-2 gap-2 text-xs">
          <div>
            <p className="text-text-subtle">First seen</p>
            <p>{knownKeyDate(times.firstSeen)}</p>
          </div>
          <div>
            <p className="text-text-subtle">Last seen</p>
            <p>{knownKeyDate(times.lastSeen)}</p>
          </div>
        </div>
      )}
      <p className="mt-3 text-xs font-semibold">Contact</p>
      <div className="mt-1 text-xs">
        {section.kind === "add" && (
          <button type="button" onClick={() => net.sendContactRequest(peerId)} className="rounded bg-primary px-3 py-1 text-primary-foreground">
            Add contact
          </button>
        )}
        {section.kind === "requested" && <span className="text-status-warning">Request sent</span>}
        {section.kind === "respond" && (
          <span className="flex gap-2">
            <button type="button" onClick={() => net.respondToContactRequest(peerId, true)} className="rounded bg-primary px-3 py-1 text-primary-foreground">
              Accept
            </button>
            <button type="button" onClick={() => net.respondToContactRequest(peerId, false)} className="rounded border border-input px-3 py-1">
              Decline
            </button>
          </span>
        )}
        {section.kind === "contact" && <span className="text-status-success">Contact</span>}
      </div>
      <button type="button" onClick={() => setShowSafety(true)} className="mt-4 w-full rounded border border-input px-3 py-1.5 text-xs hover:bg-surface-2">
        Verify Safety Number
      </button>
    </ModalCard>
  );
});
