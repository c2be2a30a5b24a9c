export { createSyncCoordinator, filterChanges, idOfPk, isValidChange, maxValLength, nextBookmarkVersion } from "./syncCoordinator";
export type { SyncCoordinator, SyncCoordinatorDeps } from "./syncCoordinator";
export { MAX_CHANGES, pageChanges, pageMessages } from "./pages";
