// The composer keeps a sent text in its field until the message has left:
// emptying the field at once changes the page, and the browser draws the
// frame that follows an input event before it takes other work, the answer
// of the encryption the message waits for among it. Messages that follow
// each other faster than a person types (pasted lines, a script) are not
// held: waiting a round trip for each would pace them, and the send path
// keeps their order while they are sealed side by side.

export interface SendHold {
  /**
   * Whether this text is the one last sent and the field has not been
   * edited since: a second Enter on it, before the field shows empty, is
   * the same message.
   */
  isHanding(body: string): boolean;
  /**
   * Empties the field (`empty(body, true)`) once `handed` settles, at the
   * latest after the wait; at once (`empty(body, false)`, within the call)
   * when the field was last freed less than the rapid gap before.
   */
  hold(body: string, handed: PromiseLike<unknown>): void;
  /** The field was edited: whatever it holds now is a new text. */
  release(): void;
}

export function createSendHold(
  waitMs: number,
  empty: (body: string, held: boolean) => void,
  rapidMs = 0,
  now: () => number = () => performance.now(),
): SendHold {
  let handing: string | null = null;
  // When the field was last emptied after a send.
  let freedAt: number | null = null;
  return {
    isHanding: (body) => handing === body,
    release() {
      handing = null;
    },
    hold(body, handed) {
      handing = body;
      const at = now();
      if (freedAt !== null && at - freedAt < rapidMs) {
        freedAt = at;
        empty(body, false);
        return;
      }
      let done = false;
      const settle = () => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        freedAt = now();
        // Still held: the emptied field shows only once the view redraws.
        empty(body, true);
      };
      const timer = setTimeout(settle, waitMs);
      Promise.resolve(handed).then(settle, settle);
    },
  };
}
