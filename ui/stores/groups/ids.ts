// The forms of the ids a group is made of. A group id is a ULID and a peer id
// is 64 lower-case hex digits, so the two can never be taken for each other:
// a group whose id were a peer's id would capture that peer's direct messages.

/** Longest group name a user can give and a receiver accepts, in UTF-16 code units (as a text field counts). */
export const MAX_GROUP_NAME_LENGTH = 100;

const ULID = /^[0-7][0-9A-HJKMNP-TV-Z]{25}$/i;
const PEER_ID = /^[0-9a-f]{64}$/;

/** A ULID: 26 characters of Crockford's base 32, the first at most 7. */
export function isGroupId(v: unknown): v is string {
  return typeof v === "string" && ULID.test(v);
}

/** A peer id as this system writes it: 64 lower-case hex digits. */
export function isPeerId(v: unknown): v is string {
  return typeof v === "string" && PEER_ID.test(v);
}

export function isGroupName(v: unknown): v is string {
  return typeof v === "string" && v.length > 0 && v.length <= MAX_GROUP_NAME_LENGTH;
}

/** Log form of a group id: its first 8 characters. */
export function group8(groupId: string): string {
  return String(groupId).slice(0, 8);
}
