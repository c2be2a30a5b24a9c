// Every change made here to a table the user's own devices replicate asks
// for the debounced "cr-sync-push", so the other device pulls at once and a
// change (a key, a removal, a reaction) never waits for the next channel.
// The applied change sets themselves are not local changes: they came from
// the device that would be told.

/** The commands that write a replicated table, each with the rule for its arguments. */
const REPLICATED_WRITES: ReadonlyMap<string, (args: unknown) => boolean> = new Map<string, (args: unknown) => boolean>([
  ["db_add_message", always],
  ["db_edit_message", always],
  ["db_delete_single_message", always],
  ["db_delete_messages_for_peer", always],
  ["db_clear_messages", always],
  ["db_clear_deleted_messages", always],
  ["db_prune_deleted_ids", always],
  ["db_mark_delivered", always],
  ["db_mark_delivered_batch", always],
  ["db_add_reaction", always],
  ["db_remove_reaction", always],
  ["db_add_contact", always],
  ["db_update_contact_status", always],
  ["db_remove_contact", always],
  ["db_move_contact", always],
  ["db_create_group", always],
  ["db_delete_group", always],
  ["db_remove_group_member", always],
  ["db_save_group_key", always],
  // Of the settings only the groups the user left travel.
  ["db_set_app_setting", (args) => isRecordWithKey(args, "left_groups")],
]);

function always(): boolean {
  return true;
}

function isRecordWithKey(args: unknown, key: string): boolean {
  return typeof args === "object" && args !== null && (args as { key?: unknown }).key === key;
}

/** Whether a command that succeeded changed a replicated table. */
export function isReplicatedWrite(name: string, args: unknown): boolean {
  return REPLICATED_WRITES.get(name)?.(args) ?? false;
}

/** A command observer that schedules the push after each replicated write. */
export function pushOnLocalChange(schedulePush: () => void): (name: string, args: unknown) => void {
  return (name, args) => {
    if (isReplicatedWrite(name, args)) schedulePush();
  };
}
