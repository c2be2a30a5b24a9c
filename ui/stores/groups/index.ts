// The page's groups store: one instance, made at load and kept for the life
// of the page. The layout takes `groupsStore` as its `GroupsSource`.

import { GroupsStore } from "./groupsStore";

export * from "./groupsStore";
export * from "./ids";

export const groupsStore = new GroupsStore();
