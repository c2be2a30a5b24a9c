// Edits and deletions of the user's own messages that a peer could not be
// told of (its channel was closed): kept per peer, across restarts, until
// the peer's next channel opens and they go out. Only the latest edit of a
// message is kept; a deletion replaces its edits.

export const OUTBOX_KEY = "corvalin:sync-outbox";
/** Most entries kept; the oldest go first beyond it. */
export const MAX_OUTBOX_ENTRIES = 10_000;

export type OutboxEntry =
  | { peerId: string; kind: "edit"; messageId: string; newBody: string; encrypted: boolean }
  | { peerId: string; kind: "delete"; messageId: string };

export interface OutboxStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function isEntry(v: unknown): v is OutboxEntry {
  if (typeof v !== "object" || v === null) return false;
  const e = v as Record<string, unknown>;
  if (typeof e.peerId !== "string" || e.peerId === "" || typeof e.messageId !== "string" || e.messageId === "") return false;
  if (e.kind === "delete") return true;
  return e.kind === "edit" && typeof e.newBody === "string" && typeof e.encrypted === "boolean";
}

function defaultStorage(): OutboxStorage | null {
  return (globalThis as { localStorage?: OutboxStorage }).localStorage ?? null;
}

export class SyncOutbox {
  private entries: OutboxEntry[] = [];
  private readonly storage: OutboxStorage | null;

  constructor(storage: OutboxStorage | null = defaultStorage()) {
    this.storage = storage;
    this.entries = this.read();
  }

  recordEdit(peerId: string, messageId: string, newBody: string, encrypted: boolean): void {
    // A later deletion or edit of the same message is all the peer needs.
    if (this.entries.some((e) => e.peerId === peerId && e.messageId === messageId && e.kind === "delete")) return;
    this.replace(peerId, messageId, { peerId, kind: "edit", messageId, newBody, encrypted });
  }

  recordDelete(peerId: string, messageId: string): void {
    this.replace(peerId, messageId, { peerId, kind: "delete", messageId });
  }

  pendingFor(peerId: string): OutboxEntry[] {
    return this.entries.filter((e) => e.peerId === peerId);
  }

  /** Forgets the entries that went out. */
  remove(sent: readonly OutboxEntry[]): void {
    if (sent.length === 0) return;
    const gone = new Set(sent);
    this.entries = this.entries.filter((e) => !gone.has(e));
    this.write();
  }

  get size(): number {
    return this.entries.length;
  }

  private replace(peerId: string, messageId: string, entry: OutboxEntry): void {
    this.entries = this.entries.filter((e) => !(e.peerId === peerId && e.messageId === messageId));
    this.entries.push(entry);
    if (this.entries.length > MAX_OUTBOX_ENTRIES) this.entries.splice(0, this.entries.length - MAX_OUTBOX_ENTRIES);
    this.write();
  }

  private read(): OutboxEntry[] {
    try {
      const parsed: unknown = JSON.parse(this.storage?.getItem(OUTBOX_KEY) ?? "[]");
      return Array.isArray(parsed) ? parsed.filter(isEntry) : [];
    } catch {
      return [];
    }
  }

  private write(): void {
    try {
      this.storage?.setItem(OUTBOX_KEY, JSON.stringify(this.entries));
    } catch {
      // A full or missing storage keeps the entries for this run only.
    }
  }
}
