// Message and group ids: ULIDs from one monotonic factory for the whole page,
// so ids made within the same millisecond still sort in the order made.

import { monotonicFactory } from "ulid";

export const newUlid: (seedTime?: number) => string = monotonicFactory();
