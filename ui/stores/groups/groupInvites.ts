// The creator's newest signed invitation of each group, as this device holds
// it: the member list and the digest of the key the creator issued, signed
// by the creator, so any member (or the user's own device) can hand it on
// and every receiver can check it came from the creator unchanged. Beside
// it, when each removed member was removed (the issuing time of the first
// invitation that left it out), and the removed members still to be told.
//
// Kept in one app setting as JSON; a later write always lands after an
// earlier one.

import * as commands from "../../base/commands";
import { log } from "../../base/log";

export const GROUP_INVITES_SETTING = "group_invites";

/** One signed invitation as it travels. */
export interface SignedInvite {
  groupId: string;
  name: string;
  creatorPeerId: string;
  members: string[];
  /** SHA-256 (hex) of the key the creator issued with it; "" when the group has no key. */
  keyDigest: string;
  /** The creator's time of issue (ms): a later invitation has a greater one. */
  issuedAt: number;
  signature: string;
}

interface HeldState {
  invite: SignedInvite;
  removedAt: Record<string, number>;
  /** Removed members not told yet: they get the invitation that removed them at their next channel. */
  toTell: string[];
}

export interface InviteSettings {
  dbGetAppSetting(key: string): Promise<string | null>;
  dbSetAppSetting(key: string, value: string): Promise<unknown>;
}

function isInvite(v: unknown): v is SignedInvite {
  if (typeof v !== "object" || v === null) return false;
  const i = v as Record<string, unknown>;
  return (
    typeof i.groupId === "string" &&
    typeof i.name === "string" &&
    typeof i.creatorPeerId === "string" &&
    Array.isArray(i.members) &&
    i.members.every((m) => typeof m === "string") &&
    typeof i.keyDigest === "string" &&
    typeof i.issuedAt === "number" &&
    Number.isFinite(i.issuedAt) &&
    typeof i.signature === "string"
  );
}

export class GroupInvites {
  private readonly held = new Map<string, HeldState>();
  private writing: Promise<unknown> = Promise.resolve();

  constructor(private readonly settings: InviteSettings = commands) {}

  async load(): Promise<void> {
    try {
      const text = await this.settings.dbGetAppSetting(GROUP_INVITES_SETTING);
      const parsed: unknown = text ? JSON.parse(text) : [];
      if (!Array.isArray(parsed)) return;
      for (const entry of parsed) {
        const e = entry as Partial<HeldState>;
        if (!isInvite(e.invite)) continue;
        this.held.set(e.invite.groupId, {
          invite: e.invite,
          removedAt: typeof e.removedAt === "object" && e.removedAt !== null ? { ...e.removedAt } : {},
          toTell: Array.isArray(e.toTell) ? e.toTell.filter((p): p is string => typeof p === "string") : [],
        });
      }
    } catch (err) {
      log.db.warn("failed to load group invitations:", err);
    }
  }

  newest(groupId: string): SignedInvite | undefined {
    return this.held.get(groupId)?.invite;
  }

  /** When the peer was removed from the group, if it was (and is not a member again). */
  removedAt(groupId: string, peerId: string): number | undefined {
    const state = this.held.get(groupId);
    if (!state || state.invite.members.includes(peerId)) return undefined;
    return state.removedAt[peerId];
  }

  /**
   * Holds the invitation when it is newer than the one held; false (and
   * nothing changes) otherwise. Members it leaves out that the held one
   * listed count as removed at its time of issue.
   */
  take(invite: SignedInvite, tellRemoved = false): boolean {
    const state = this.held.get(invite.groupId);
    if (state && invite.issuedAt <= state.invite.issuedAt) return false;
    const removedAt = { ...(state?.removedAt ?? {}) };
    const toTell = new Set(state?.toTell ?? []);
    for (const member of state?.invite.members ?? []) {
      if (invite.members.includes(member)) continue;
      removedAt[member] ??= invite.issuedAt;
      if (tellRemoved) toTell.add(member);
    }
    for (const member of invite.members) toTell.delete(member);
    this.held.set(invite.groupId, { invite: { ...invite, members: [...invite.members] }, removedAt, toTell: [...toTell] });
    this.save();
    return true;
  }

  /** Removed members of the group still to be told, with the invitation that tells them. */
  toTell(peerId: string): SignedInvite[] {
    const out: SignedInvite[] = [];
    for (const state of this.held.values()) if (state.toTell.includes(peerId)) out.push(state.invite);
    return out;
  }

  told(groupId: string, peerId: string): void {
    const state = this.held.get(groupId);
    if (!state || !state.toTell.includes(peerId)) return;
    state.toTell = state.toTell.filter((p) => p !== peerId);
    this.save();
  }

  forget(groupId: string): void {
    if (this.held.delete(groupId)) this.save();
  }

  private save(): void {
    const text = JSON.stringify([...this.held.values()]);
    this.writing = this.writing
      .then(() => this.settings.dbSetAppSetting(GROUP_INVITES_SETTING, text))
      .catch((err) => log.db.warn("failed to store group invitations:", err));
  }

  /** Resolves once the writes asked for so far are done (tests). */
  flushed(): Promise<unknown> {
    return this.writing;
  }
}

/** The page's one set of held invitations. */
export const groupInvites = new GroupInvites();
