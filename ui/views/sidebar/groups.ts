// What the layout reads of the groups store. The interface has no groups
// store yet; until it has, the layout is given `NO_GROUPS`, so no group is
// listed and no id counts as a group (the session makes the same choice).

import { useSyncExternalStore } from "react";
import type { GroupLike } from "./sidebarModel";

export interface GroupsSource<G extends GroupLike = GroupLike> {
  getGroups(): readonly G[];
  getGroup(id: string): G | undefined;
  hasGroup(id: string): boolean;
  subscribe(callback: () => void): () => void;
  getVersion(): number;
}

const EMPTY: readonly GroupLike[] = Object.freeze([]);

export const NO_GROUPS: GroupsSource = {
  getGroups: () => EMPTY,
  getGroup: () => undefined,
  hasGroup: () => false,
  subscribe: () => () => {},
  getVersion: () => 0,
};

export function useGroupsVersion(groups: GroupsSource): number {
  return useSyncExternalStore(groups.subscribe, groups.getVersion, groups.getVersion);
}
