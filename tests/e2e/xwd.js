// Reads the screen of a virtual X server started with -fbdir, which keeps its
// frame buffer as an XWD file, and writes pixels as PNG, so a test can look
// at the whole window as the user sees it: the browser's own bars and
// bubbles included, which a page screenshot never shows.

import { readFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

/** { width, height, pixel(x, y) -> [r, g, b] } of a 24- or 32-bit XWD file. */
export function readXwd(buffer) {
  const field = (i) => buffer.readUInt32BE(i * 4);
  const headerSize = field(0);
  if (field(1) !== 7) throw new Error("not an XWD file of version 7");
  const width = field(4);
  const height = field(5);
  const lsbFirst = field(7) === 0;
  const bitsPerPixel = field(11);
  const bytesPerLine = field(12);
  const colours = field(19);
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`unsupported XWD: ${bitsPerPixel} bits per pixel`);
  const data = headerSize + colours * 12;
  const step = bitsPerPixel / 8;
  return {
    width,
    height,
    pixel(x, y) {
      const at = data + y * bytesPerLine + x * step;
      return lsbFirst ? [buffer[at + 2], buffer[at + 1], buffer[at]] : [buffer[at + step - 3], buffer[at + step - 2], buffer[at + step - 1]];
    },
  };
}

/** The screen of an Xvfb started with `-fbdir dir`, screen 0. */
export function readScreen(dir) {
  return readXwd(readFileSync(`${dir}/Xvfb_screen0`));
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])));
  return Buffer.concat([head, body, crc]);
}

/** A PNG of the part { x, y, width, height } of `image`. */
export function encodePng(image, box = { x: 0, y: 0, width: image.width, height: image.height }) {
  const rows = Buffer.alloc((box.width * 3 + 1) * box.height);
  let at = 0;
  for (let y = box.y; y < box.y + box.height; y++) {
    rows[at++] = 0;
    for (let x = box.x; x < box.x + box.width; x++) {
      const [r, g, b] = image.pixel(x, y);
      rows[at++] = r;
      rows[at++] = g;
      rows[at++] = b;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(box.width, 0);
  header.writeUInt32BE(box.height, 4);
  header[8] = 8;
  header[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}
