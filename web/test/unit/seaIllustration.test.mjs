// The sample note's picture as the build draws it: the same bytes every time, a valid PNG of its
// stated size and under 300 KB, turquoise near the shore and deep blue near the horizon.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import zlib from 'node:zlib';
import { SEA_HEIGHT, SEA_WIDTH, seaIllustration } from '../../scripts/seaIllustration.mjs';

// A truecolour 8-bit PNG read back: its chunks (each CRC checked) and its pixels, every filter type.
function decodePng(file) {
  assert.deepEqual([...file.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  for (let at = 8; at < file.length;) {
    const length = file.readUInt32BE(at);
    const type = file.toString('latin1', at + 4, at + 8);
    const data = file.subarray(at + 8, at + 8 + length);
    assert.equal(file.readUInt32BE(at + 8 + length), zlib.crc32(file.subarray(at + 4, at + 8 + length)), `${type} CRC`);
    chunks.push({ type, data });
    at += 12 + length;
  }
  const header = chunks[0].data;
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  assert.deepEqual([header[8], header[9], header[10], header[11], header[12]], [8, 2, 0, 0, 0], 'RGB, 8 bits, not interlaced');
  const raw = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  const stride = width * 3;
  assert.equal(raw.length, (stride + 1) * height);
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i += 1) {
      const a = i >= 3 ? pixels[y * stride + i - 3] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = i >= 3 && y > 0 ? pixels[(y - 1) * stride + i - 3] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else assert.equal(filter, 0, `row ${y} filter`);
      pixels[y * stride + i] = (raw[y * (stride + 1) + 1 + i] + predicted) & 0xff;
    }
  }
  return { width, height, types: chunks.map((c) => c.type), pixel: (x, y) => [...pixels.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)] };
}

test('the sea picture: the same bytes twice, a PNG of its size under 300 KB, turquoise near the shore, deep blue near the horizon', () => {
  const first = seaIllustration();
  const second = seaIllustration();
  assert.ok(first.equals(second), 'the same bytes on every build');
  assert.ok(first.length < 300 * 1024, `${first.length} bytes`);

  const png = decodePng(first);
  assert.deepEqual([png.width, png.height], [SEA_WIDTH, SEA_HEIGHT]);
  assert.deepEqual([SEA_WIDTH, SEA_HEIGHT], [1200, 675]);
  assert.deepEqual(png.types, ['IHDR', 'IDAT', 'IEND']);

  const turquoise = ([r, g, b]) => g > 150 && b > 140 && r < 120 && Math.abs(g - b) < 50;
  const deepBlue = ([r, g, b]) => b > 90 && b > g + 40 && g > r && r < 50 && g < 100;
  const across = [100, 600, 1100];
  // Just above the foam line, and a few rows under the horizon.
  const shore = across.map((x) => png.pixel(x, Math.round(SEA_HEIGHT * 0.76)));
  const horizon = across.map((x) => png.pixel(x, Math.round(SEA_HEIGHT * 0.38)));
  assert.ok(shore.every(turquoise), JSON.stringify(shore));
  assert.ok(horizon.every(deepBlue), JSON.stringify(horizon));
  // The sky is pale and the sand at the bottom is warm.
  const [skyR, skyG, skyB] = png.pixel(600, 20);
  assert.ok(skyR > 150 && skyG > 190 && skyB > 220, `sky ${[skyR, skyG, skyB]}`);
  const [sandR, sandG, sandB] = png.pixel(600, SEA_HEIGHT - 10);
  assert.ok(sandR > sandG && sandG > sandB && sandB > 120, `sand ${[sandR, sandG, sandB]}`);
});
