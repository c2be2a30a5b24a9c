// The avatar of a peer id: a 5 x 5 mirrored grid in one colour, derived from
// the id's first bytes, so every device draws the same picture for a peer.

export const IDENTICON_BACKGROUND = "#1a1a2e";
export const IDENTICON_GRID = 5;

/** Up to the first 8 bytes of the hex id, a whole pair each; what is missing counts as 0. */
export function identiconBytes(publicKey: string): number[] {
  const bytes = new Array<number>(8).fill(0);
  for (let i = 0; i < 8 && 2 * i + 2 <= publicKey.length; i++) {
    const value = Number.parseInt(publicKey.slice(2 * i, 2 * i + 2), 16);
    bytes[i] = Number.isNaN(value) ? 0 : value;
  }
  return bytes;
}

export interface IdenticonColour {
  hue: number;
  saturation: number;
  lightness: number;
}

export function identiconColour(bytes: readonly number[]): IdenticonColour {
  return {
    hue: (bytes[0] + 256 * bytes[1]) % 360,
    saturation: 50 + (bytes[2] % 30),
    lightness: 55 + (bytes[3] % 15),
  };
}

export function colourText({ hue, saturation, lightness }: IdenticonColour): string {
  return `hsl(${hue}, ${saturation}%, ${lightness}%)`;
}

/**
 * The set cells as [row, column], rows from the top. Fifteen bits (byte 4
 * and the low seven bits of byte 5) fill columns 0 to 2; columns 3 and 4
 * mirror columns 1 and 0.
 */
export function identiconCells(bytes: readonly number[]): [row: number, column: number][] {
  const bit = (k: number) => ((bytes[4 + (k >> 3)] >> (k % 8)) & 1) === 1;
  const cells: [number, number][] = [];
  for (let row = 0; row < IDENTICON_GRID; row++) {
    for (let column = 0; column < IDENTICON_GRID; column++) {
      const source = column <= 2 ? column : IDENTICON_GRID - 1 - column;
      if (bit(3 * row + source)) cells.push([row, column]);
    }
  }
  return cells;
}
