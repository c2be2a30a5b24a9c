// Reads the PNG files Chromium's screenshots produce (8-bit RGB or RGBA, not
// interlaced) into pixels, so a test can look at what was drawn.

import { inflateSync } from "node:zlib";

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

/** { width, height, channels, pixel(x, y) -> [r, g, b] } */
export function decodePng(buffer) {
  if (!buffer.subarray(0, 8).equals(SIGNATURE)) throw new Error("not a PNG file");
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  for (let at = 8; at < buffer.length; ) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error(`unsupported PNG: depth ${depth}, colour type ${colour}, interlace ${interlace}`);
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up[i];
      const c = i >= channels ? up[i - channels] : 0;
      let predicted;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) >> 1; break;
        case 4: {
          const p = a + b - c;
          const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw new Error(`unknown PNG filter ${filter}`);
      }
      out[i] = (line[i] + predicted) & 255;
    }
  }
  return {
    width,
    height,
    channels,
    pixel(x, y) {
      const i = y * stride + x * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

/**
 * How much detail a disc of `radius` pixels around (cx, cy) holds: the mean
 * brightness step between neighbouring pixels, and the spread of brightness.
 * A blank, lit sphere changes smoothly (steps near 0); land, sea and cloud
 * give many sharp steps.
 */
export function discDetail(image, cx, cy, radius) {
  const lum = ([r, g, b]) => 0.299 * r + 0.587 * g + 0.114 * b;
  let steps = 0;
  let count = 0;
  const values = [];
  for (let y = Math.round(cy - radius); y < cy + radius; y++) {
    for (let x = Math.round(cx - radius); x < cx + radius - 1; x++) {
      if ((x - cx) ** 2 + (y - cy) ** 2 > radius ** 2) continue;
      if (x < 0 || y < 0 || x + 1 >= image.width || y >= image.height) continue;
      const here = lum(image.pixel(x, y));
      steps += Math.abs(here - lum(image.pixel(x + 1, y)));
      values.push(here);
      count += 1;
    }
  }
  const mean = values.reduce((s, v) => s + v, 0) / Math.max(1, values.length);
  const spread = Math.sqrt(values.reduce((s, v) => s + (v - mean) ** 2, 0) / Math.max(1, values.length));
  return { meanStep: steps / Math.max(1, count), spread, mean, pixels: count };
}
