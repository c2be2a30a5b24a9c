// Which open channels have proved their peer. A channel's peer id is at
// first only what the discovery relay said; the peer's signed key exchange
// over that channel is what proves it. What must never reach anyone but the
// user's own devices (change sets carry every conversation) waits for that
// proof, per channel: a new channel to the same id proves itself again.

type Channel = object;

const proved = new WeakSet<Channel>();
const waiting = new WeakMap<Channel, Array<() => void>>();

/** The channel's key exchange verified its peer's key; runs what waited for it. */
export function markChannelVerified(channel: Channel | undefined): void {
  if (!channel || proved.has(channel)) return;
  proved.add(channel);
  const queued = waiting.get(channel);
  waiting.delete(channel);
  for (const run of queued ?? []) run();
}

export function isChannelVerified(channel: Channel | undefined): boolean {
  return channel !== undefined && proved.has(channel);
}

/** Runs `run` once the channel is verified (at once when it is); nothing if it never is. */
export function whenChannelVerified(channel: Channel, run: () => void): void {
  if (proved.has(channel)) {
    run();
    return;
  }
  const queued = waiting.get(channel) ?? [];
  queued.push(run);
  waiting.set(channel, queued);
}
