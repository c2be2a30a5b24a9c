// Rows from the user's other devices, taken into the stores as soon as a
// change set with them is applied: contacts, groups with their members,
// keys and the groups the user left, and reactions. Messages already held
// for a group that arrives now are filed under it, and the group view
// opens them with the keys that came with it. The user's own reactions that
// came this way go on to the peers whose channel this device holds
// (./reactionForwarding).

import { log } from "../../base/log";
import { ownReactionChanges } from "./reactionForwarding";
import type { ReactionForwarding, ReactionKey } from "./reactionForwarding";
import type { SyncedBatch, SyncedIntake, SyncedTable } from "./syncCoordinator";

export interface IntakeStores {
  contacts: { takeStoredContacts(): Promise<void> };
  groups: { takeSynced(): Promise<string[]>; getGroups(): ReadonlyArray<{ id: string }> };
  messages: { fileUnderGroups(groupIds: Iterable<string>): void };
  reactions: { takeStoredReactions(): Promise<void>; reactionsBy?(peerId: string): ReactionKey[] };
  /** Absent: reactions from the other device stay on this one. */
  forwarding?: Pick<ReactionForwarding, "forward">;
}

const GROUP_TABLES: readonly SyncedTable[] = ["groups", "group_members", "group_keys", "left_groups"];

export function createSyncedIntake(stores: IntakeStores): SyncedIntake {
  async function takeReactions(batch: SyncedBatch | undefined): Promise<void> {
    const own = batch?.ctx.localPeerId;
    const { reactionsBy } = stores.reactions;
    if (!batch || !own || !reactionsBy || !stores.forwarding) {
      await stores.reactions.takeStoredReactions();
      return;
    }
    const before = reactionsBy(own);
    await stores.reactions.takeStoredReactions();
    const changes = ownReactionChanges(own, before, reactionsBy(own), batch.reactionRows);
    await stores.forwarding.forward(batch.ctx, changes);
  }

  /** Each table on its own: one store failing to read leaves the others' rows to show. */
  async function take(what: string, step: () => Promise<void>): Promise<void> {
    try {
      await step();
    } catch (err) {
      log.sync.warn(`failed to show synced ${what}:`, err);
    }
  }

  return {
    async takeSyncedTables(tables: ReadonlySet<SyncedTable>, batch?: SyncedBatch): Promise<void> {
      if (tables.has("contacts")) await take("contacts", () => stores.contacts.takeStoredContacts());
      if (GROUP_TABLES.some((t) => tables.has(t))) {
        await take("groups", async () => {
          await stores.groups.takeSynced();
          // Every held group, not only the new ones: a message filed before its
          // group was held here may belong to a group this device knew by then.
          stores.messages.fileUnderGroups(stores.groups.getGroups().map((g) => g.id));
        });
      }
      if (tables.has("message_reactions")) await take("reactions", () => takeReactions(batch));
    },
  };
}
