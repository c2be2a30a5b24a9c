// What the layout reads of the groups store. The layout reads the page's
// groups store unless it is given another source; `NO_GROUPS` lists no group
// and counts no id as a group.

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
