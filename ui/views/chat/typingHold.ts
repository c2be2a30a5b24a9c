// A peer stops typing as it sends: its stop mark comes in before its message
// is opened and shown. The typing line then waits for the message's row, so
// that the line going and the row coming are one redraw, and the list above
// does not move twice.

import type { HeldMessage } from "../../stores/messages";

/** Longest a typing line waits for the row of the message its peer sent as it stopped. */
export const TYPING_HOLD_MS = 1000;

/**
 * The id of the peer's newest stored message while the shown list does not
 * end with it yet (its row is still on its way), else null.
 */
export function awaitedRowOf(stored: readonly HeldMessage[], peerId: string, shownLastId: string | undefined): string | null {
  const last = stored[stored.length - 1];
  return last !== undefined && last.senderPeerId === peerId && last.id !== shownLastId ? last.id : null;
}
