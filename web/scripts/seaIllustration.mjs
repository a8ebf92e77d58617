#!/usr/bin/env node
// Draws the picture of the sample note about the sea's colour: a pale sky, the horizon, the sea deep
// blue near the horizon shading to turquoise towards the shore, a foam line and sand at the bottom,
// with a little texture from a seeded generator. Nothing but node's zlib: the picture is drawn at
// build time, never committed, and the same source gives the same bytes on every machine.
//
//   node web/scripts/seaIllustration.mjs OUT.png
//
// Exports: SEA_WIDTH, SEA_HEIGHT, seaIllustration() -> Buffer (the PNG file).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

export const SEA_WIDTH = 1200;
export const SEA_HEIGHT = 675;

// Rows where each band begins, as fractions of the height.
const HORIZON = 0.36;
const SHORE = 0.80;
const SAND = 0.86;

const SKY_TOP = [178, 214, 238];
const SKY_LOW = [232, 243, 248];
const DEEP = [12, 52, 122];
const MIDDLE = [22, 112, 170];
const TURQUOISE = [58, 204, 196];
const FOAM = [246, 250, 248];
const SAND_WET = [196, 170, 122];
const SAND_DRY = [236, 214, 168];

// Park–Miller: small, fixed, and the same everywhere.
function generator(seed) {
  let state = seed;
  return () => {
    state = (state * 16807) % 2147483647;
    return state / 2147483647;
  };
}

const mix = (a, b, t) => a + (b - a) * t;
const mixColour = (a, b, t) => [mix(a[0], b[0], t), mix(a[1], b[1], t), mix(a[2], b[2], t)];
const smooth = (t) => t * t * (3 - 2 * t);
const clamp01 = (t) => Math.max(0, Math.min(1, t));

// Smooth noise in [-1, 1]: random values on a coarse grid, blended between grid points. Coarse
// noise keeps the texture soft and the file small.
function latticeNoise(random, cellsX, cellsY) {
  const grid = Array.from({ length: (cellsX + 1) * (cellsY + 1) }, () => random() * 2 - 1);
  return (u, v) => {
    const x = clamp01(u) * cellsX;
    const y = clamp01(v) * cellsY;
    const x0 = Math.min(cellsX - 1, Math.floor(x));
    const y0 = Math.min(cellsY - 1, Math.floor(y));
    const fx = smooth(x - x0);
    const fy = smooth(y - y0);
    const at = (i, j) => grid[j * (cellsX + 1) + i];
    return mix(mix(at(x0, y0), at(x0 + 1, y0), fx), mix(at(x0, y0 + 1), at(x0 + 1, y0 + 1), fx), fy);
  };
}

function seaColour(depth, ripple) {
  // depth: 0 at the horizon, 1 at the shore.
  const base = depth < 0.5 ? mixColour(DEEP, MIDDLE, smooth(depth / 0.5)) : mixColour(MIDDLE, TURQUOISE, smooth((depth - 0.5) / 0.5));
  const light = ripple * (10 + 14 * depth);
  return [base[0] + light * 0.6, base[1] + light, base[2] + light];
}

function drawPixels(width, height) {
  const random = generator(20240611);
  const clouds = latticeNoise(random, 6, 3);
  const swell = latticeNoise(random, 40, 30);
  const grain = latticeNoise(random, 150, 20);
  const foamEdge = latticeNoise(random, 24, 1);
  const pixels = Buffer.alloc(width * height * 3);
  const horizon = Math.round(height * HORIZON);
  for (let y = 0; y < height; y += 1) {
    const v = y / (height - 1);
    for (let x = 0; x < width; x += 1) {
      const u = x / (width - 1);
      let colour;
      // The foam line and the sand's edge wander a little along the shore.
      const edge = foamEdge(u, 0) * 0.012;
      const shore = SHORE + edge;
      const sand = SAND + edge * 1.5;
      if (y < horizon) {
        const t = y / horizon;
        colour = mixColour(SKY_TOP, SKY_LOW, smooth(t));
        const cloud = Math.max(0, clouds(u, t) - 0.2) * 26;
        colour = colour.map((c) => c + cloud);
      } else if (v < shore) {
        const depth = clamp01((v - HORIZON) / (shore - HORIZON));
        // Long ripples stretched along the horizon, tighter near it as a view across water is.
        const ripple = swell(u, depth * depth) * 0.7 + Math.sin((depth * depth) * 90 + swell(u, depth) * 3) * 0.3;
        colour = seaColour(depth, ripple);
      } else if (v < sand) {
        const t = (v - shore) / (sand - shore);
        const froth = 0.75 + 0.25 * grain(u, t);
        colour = mixColour(TURQUOISE, FOAM, clamp01(froth * (1 - Math.abs(t - 0.45) * 1.6) + 0.35));
        if (t > 0.75) colour = mixColour(colour, SAND_WET, (t - 0.75) / 0.25);
      } else {
        const t = (v - sand) / (1 - sand);
        colour = mixColour(SAND_WET, SAND_DRY, smooth(clamp01(t * 1.6)));
        const speck = grain(u, t) * 7;
        colour = colour.map((c) => c + speck);
      }
      const at = (y * width + x) * 3;
      for (let c = 0; c < 3; c += 1) pixels[at + c] = Math.max(0, Math.min(255, Math.round(colour[c])));
    }
  }
  return pixels;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n += 1) {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// Every row with the Paeth filter, which suits soft gradients best.
function filtered(pixels, width, height) {
  const stride = width * 3;
  const out = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y += 1) {
    out[y * (stride + 1)] = 4;
    for (let i = 0; i < stride; i += 1) {
      const a = i >= 3 ? pixels[y * stride + i - 3] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = i >= 3 && y > 0 ? pixels[(y - 1) * stride + i - 3] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      out[y * (stride + 1) + 1 + i] = (pixels[y * stride + i] - predicted) & 0xff;
    }
  }
  return out;
}

export function seaIllustration() {
  const width = SEA_WIDTH;
  const height = SEA_HEIGHT;
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // truecolour
  const data = zlib.deflateSync(filtered(drawPixels(width, height), width, height), { level: 9 });
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', data),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    process.stderr.write('usage: node web/scripts/seaIllustration.mjs OUT.png\n');
    process.exit(2);
  }
  fs.writeFileSync(out, seaIllustration());
}
