// The ids the user held before rotating the identity keys, kept as an app
// setting: {current id: [retired ids, oldest first]}. The interface files the
// user's earlier messages, sent under a retired id, as the user's own. Keyed
// by the current id, so an identity reset and set up anew finds none of
// another identity's ids.

import * as commands from "../../base/commands";
import { log } from "../../base/log";
import { isHexKey } from "../protocol/validators";

export const RETIRED_IDS_SETTING = "retired_own_ids";

export interface SettingAccess {
  dbGetAppSetting(key: string): Promise<string | null>;
  dbSetAppSetting(key: string, value: string): Promise<unknown>;
}

type RetiredMap = Record<string, string[]>;

function parse(value: string | null): RetiredMap {
  if (value === null || value === "") return {};
  const parsed: unknown = JSON.parse(value);
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
  const out: RetiredMap = {};
  for (const [id, list] of Object.entries(parsed)) {
    if (!isHexKey(id) || !Array.isArray(list)) continue;
    out[id] = list.filter((entry): entry is string => typeof entry === "string" && isHexKey(entry));
  }
  return out;
}

/** The retired ids of `ownId`, oldest first; none when unreadable. */
export async function loadRetiredIds(ownId: string, db: SettingAccess = commands): Promise<string[]> {
  try {
    return parse(await db.dbGetAppSetting(RETIRED_IDS_SETTING))[ownId] ?? [];
  } catch (err) {
    log.db.warn("failed to load retired own ids:", err);
    return [];
  }
}

/**
 * The retired ids of the id `ownId` comes to, oldest first; none when
 * unreadable. The setting is read at once, without waiting for the id.
 */
export async function loadRetiredIdsFor(ownId: Promise<string>, db: SettingAccess = commands): Promise<string[]> {
  const text = Promise.resolve().then(() => db.dbGetAppSetting(RETIRED_IDS_SETTING));
  text.catch(() => {});
  let own: string;
  try {
    own = await ownId;
  } catch {
    // No id, no retired ids: the caller says why.
    return [];
  }
  try {
    return parse(await text)[own] ?? [];
  } catch (err) {
    log.db.warn("failed to load retired own ids:", err);
    return [];
  }
}

/** After a rotation: the new id inherits the old id's retired ids and the old id itself. */
export async function recordRotation(oldId: string, newId: string, db: SettingAccess = commands): Promise<void> {
  let map: RetiredMap = {};
  try {
    map = parse(await db.dbGetAppSetting(RETIRED_IDS_SETTING));
  } catch (err) {
    log.db.warn("failed to load retired own ids:", err);
  }
  const inherited = (map[oldId] ?? []).filter((id) => id !== newId);
  delete map[oldId];
  map[newId] = [...inherited.filter((id) => id !== oldId), oldId];
  await db.dbSetAppSetting(RETIRED_IDS_SETTING, JSON.stringify(map));
}
