// What the user sent to a group, waiting per member for that member's next
// channel, as direct messages wait in the outbox of unsent messages. A
// channel that looks open may be dead and take a text without delivering it,
// so every text waits whether it went out now or not:
// - a post waits until the member's delivery receipt for it comes (taken),
//   and goes again at each of the member's channel openings until then;
// - a reaction, edit or deletion goes at the member's next channel opening
//   and is then dropped (the member's own handlers take a repeat once);
// - everything for a member is dropped once the member left or was removed.
// Kept across restarts in the page's storage.

export const GROUP_OUTBOX_KEY = "corvalin:group-outbox";
/** Most entries kept; the oldest go first beyond it. */
export const MAX_GROUP_OUTBOX_ENTRIES = 20_000;

export type GroupOutboxKind = "chat" | "reaction" | "edit" | "delete";

export interface GroupOutboxEntry {
  peerId: string;
  groupId: string;
  kind: GroupOutboxKind;
  /** The message it concerns (a reaction's: the message reacted to). */
  messageId: string;
  /** Tells apart entries of one kind for one message: the emoji of a reaction. */
  detail?: string;
  /** The wire text as it was sent, sealed and signed. */
  text: string;
}

export interface GroupOutboxStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const KINDS: ReadonlySet<string> = new Set(["chat", "reaction", "edit", "delete"]);

function isEntry(v: unknown): v is GroupOutboxEntry {
  if (typeof v !== "object" || v === null) return false;
  const e = v as Record<string, unknown>;
  return (
    typeof e.peerId === "string" &&
    e.peerId !== "" &&
    typeof e.groupId === "string" &&
    e.groupId !== "" &&
    typeof e.kind === "string" &&
    KINDS.has(e.kind) &&
    typeof e.messageId === "string" &&
    e.messageId !== "" &&
    (e.detail === undefined || typeof e.detail === "string") &&
    typeof e.text === "string"
  );
}

function defaultStorage(): GroupOutboxStorage | null {
  return (globalThis as { localStorage?: GroupOutboxStorage }).localStorage ?? null;
}

const sameSlot = (a: GroupOutboxEntry, b: GroupOutboxEntry) =>
  a.peerId === b.peerId && a.messageId === b.messageId && a.kind === b.kind && a.detail === b.detail;

export class GroupOutbox {
  private entries: GroupOutboxEntry[];
  private readonly storage: GroupOutboxStorage | null;
  /** A write is due at the end of the current task: a post to many members writes once. */
  private writeDue = false;

  constructor(storage: GroupOutboxStorage | null = defaultStorage()) {
    this.storage = storage;
    this.entries = this.read();
  }

  /**
   * Keeps a text for a member. A later entry of the same slot replaces an
   * earlier one (the newest edit, the latest reaction toggle), and a deletion
   * of a message makes its waiting post and edits moot.
   */
  record(entry: GroupOutboxEntry): void {
    let kept = this.entries.filter((e) => !sameSlot(e, entry));
    if (entry.kind === "delete") {
      kept = kept.filter((e) => !(e.peerId === entry.peerId && e.messageId === entry.messageId && (e.kind === "chat" || e.kind === "edit")));
    }
    kept.push({ ...entry });
    if (kept.length > MAX_GROUP_OUTBOX_ENTRIES) kept.splice(0, kept.length - MAX_GROUP_OUTBOX_ENTRIES);
    this.entries = kept;
    this.write();
  }

  /** The member's entries, oldest first. */
  pendingFor(peerId: string): GroupOutboxEntry[] {
    return this.entries.filter((e) => e.peerId === peerId);
  }

  /** Entries handed to a channel at its opening: all but posts are done with. */
  sent(peerId: string, entries: readonly GroupOutboxEntry[]): void {
    const done = new Set(entries.filter((e) => e.kind !== "chat" && e.peerId === peerId));
    this.keep((e) => !done.has(e));
  }

  /** The member's delivery receipt: those posts were taken. */
  taken(peerId: string, messageIds: readonly string[]): void {
    const ids = new Set(messageIds);
    this.keep((e) => !(e.peerId === peerId && e.kind === "chat" && ids.has(e.messageId)));
  }

  /** The member left the group or was removed from it: nothing of the group waits for it any more. */
  dropMember(groupId: string, peerId: string): void {
    this.keep((e) => !(e.groupId === groupId && e.peerId === peerId));
  }

  /** The group is gone here (left or deleted). */
  dropGroup(groupId: string): void {
    this.keep((e) => e.groupId !== groupId);
  }

  get size(): number {
    return this.entries.length;
  }

  private keep(test: (e: GroupOutboxEntry) => boolean): void {
    const next = this.entries.filter(test);
    if (next.length === this.entries.length) return;
    this.entries = next;
    this.write();
  }

  private read(): GroupOutboxEntry[] {
    try {
      const parsed: unknown = JSON.parse(this.storage?.getItem(GROUP_OUTBOX_KEY) ?? "[]");
      return Array.isArray(parsed) ? parsed.filter(isEntry) : [];
    } catch {
      return [];
    }
  }

  private write(): void {
    if (this.writeDue || !this.storage) return;
    this.writeDue = true;
    queueMicrotask(() => this.flushWrite());
  }

  /** Writes the entries now (at the latest at the end of the task that changed them). */
  flushWrite(): void {
    this.writeDue = false;
    try {
      this.storage?.setItem(GROUP_OUTBOX_KEY, JSON.stringify(this.entries));
    } catch {
      // A full or missing storage keeps the entries for this run only.
    }
  }
}

/** The page's one group outbox. */
export const groupOutbox = new GroupOutbox();
