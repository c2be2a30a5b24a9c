// The safety number of a conversation: 12 groups of 5 digits worked out from
// the two parties' public keys alone, so both sides show the same digits
// without asking anyone. Each hexadecimal digit is read by its own value,
// never through number parsing, which would accept "0x", blanks and signs.

export const SAFETY_GROUPS = 12;
const GROUP_BYTES = 5;
const WANTED_BYTES = SAFETY_GROUPS * GROUP_BYTES;

function hexValue(char: string | undefined): number | null {
  if (char === undefined || char.length !== 1) return null;
  const code = char.charCodeAt(0);
  if (code >= 48 && code <= 57) return code - 48; // 0-9
  if (code >= 97 && code <= 102) return code - 87; // a-f
  if (code >= 65 && code <= 70) return code - 55; // A-F
  return null;
}

/**
 * The joined text's bytes, read two characters at a time: a pair that does
 * not begin with a hexadecimal digit is skipped; one whose second character
 * is missing or not a digit counts as its first digit alone.
 */
export function safetyBytes(joined: string, limit: number = WANTED_BYTES): number[] {
  const bytes: number[] = [];
  for (let i = 0; i < joined.length && bytes.length < limit; i += 2) {
    const high = hexValue(joined[i]);
    if (high === null) continue;
    const low = hexValue(joined[i + 1]);
    bytes.push(low === null ? high : high * 16 + low);
  }
  return bytes;
}

/** Bytes to the 12 groups; positions wrap round a short list, none gives zeros. */
export function safetyGroups(bytes: readonly number[]): string[] {
  const groups: string[] = [];
  for (let g = 0; g < SAFETY_GROUPS; g++) {
    let v = 0;
    for (let j = 0; j < GROUP_BYTES; j++) {
      const byte = bytes.length === 0 ? 0 : bytes[(GROUP_BYTES * g + j) % bytes.length];
      v = (v * 256 + byte) % 100000;
    }
    groups.push(String(v).padStart(5, "0"));
  }
  return groups;
}

/** The same text whichever key comes first: the smaller key (by character codes) leads. */
export function computeSafetyNumber(keyA: string, keyB: string): string {
  const joined = keyA < keyB ? keyA + keyB : keyB + keyA;
  return safetyGroups(safetyBytes(joined)).join(" ");
}

/** The number's 4 rows of 3 groups, in reading order. */
export function safetyRows(number: string): string[][] {
  const groups = number.split(" ");
  const rows: string[][] = [];
  for (let i = 0; i < groups.length; i += 3) rows.push(groups.slice(i, i + 3));
  return rows;
}
