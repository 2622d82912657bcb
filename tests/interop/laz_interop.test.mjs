// Our LAZ output read back by laz-perf (the WebAssembly LAZ reader the hosted page uses): every LAS file
// of formats 0-3 is compressed by lascopy, decoded by laz-perf and compared record by record with the
// original.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { createRequire } from 'node:module';
import { execFileWithin } from './bounded.mjs';
import { wideLas } from './wide_las.mjs';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf');

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const lascopy = path.join(buildDir ?? '', 'tools/lascopy/lascopy');
// Thirteen runs of lascopy on small files (each well under a second) share ctest's 600 s for this script.
const lascopyBound = 40_000;

const files = [
  'lazperf/1815.las',
  'lazperf/autzen_trim.las',
  'lazperf/extrabytes.las',
  'lazperf/point-color-time.las',
  'lazperf/point-color.las',
  'lazperf/point-time.las',
  'lazperf/point10.las',
  'pdal/simple.las',
  'pdal/gps-time-nan.las',
  'npm/Haystack_Rock.las',
];

// Point records of an uncompressed LAS file, straight from its header fields.
function lasRecords(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const offset = view.getUint32(96, true);
  const length = view.getUint16(105, true);
  let count = view.getUint32(107, true);
  if (bytes[25] >= 4 && count === 0) count = Number(view.getBigUint64(247, true));
  return { length, count, format: bytes[104] & 0x3f, data: bytes.subarray(offset, offset + length * count) };
}

function decodeWithLazPerf(lazPerf, bytes) {
  const filePtr = lazPerf._malloc(bytes.length);
  lazPerf.HEAPU8.set(bytes, filePtr);
  const reader = new lazPerf.LASZip();
  try {
    reader.open(filePtr, bytes.length);
    const count = reader.getCount();
    const length = reader.getPointLength();
    const out = new Uint8Array(count * length);
    const pointPtr = lazPerf._malloc(length);
    try {
      for (let i = 0; i < count; i++) {
        reader.getPoint(pointPtr);
        out.set(lazPerf.HEAPU8.subarray(pointPtr, pointPtr + length), i * length);
      }
    } finally {
      lazPerf._free(pointPtr);
    }
    return { count, length, format: reader.getPointFormat(), data: out };
  } finally {
    reader.delete();
    lazPerf._free(filePtr);
  }
}

test('laz-perf decodes our LAZ output to the original records', async (t) => {
  assert.ok(buildDir && dataDir, 'ZAVO_BUILD_DIR and ZAVO_TESTDATA_DIR must be set');
  assert.ok(fs.existsSync(lascopy), `missing ${lascopy}`);
  const lazPerf = await createLazPerf();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-laz-interop-'));
  try {
    // Records of many extra bytes: chunks that end before the bytes' models adapt (29,805 extra bytes, and
    // 300 just past the limit), and one long chunk in which 200 bytes' models adapt.
    const wide = [[3, 29839, 300], [1, 328, 400], [1, 228, 2000]].map(([format, length, count]) => {
      const p = path.join(tmp, `wide_${format}_${length}.las`);
      fs.writeFileSync(p, wideLas(format, length, count));
      return p;
    });
    for (const name of [...files, ...wide]) {
      await t.test(name, () => {
        const input = path.isAbsolute(name) ? name : path.join(dataDir, name);
        const out = path.join(tmp, path.basename(name, '.las') + '.laz');
        execFileWithin(lascopyBound, `lascopy on ${path.basename(input)}`, lascopy, [input, out], { stdio: 'pipe' });
        const want = lasRecords(new Uint8Array(fs.readFileSync(input)));
        const got = decodeWithLazPerf(lazPerf, new Uint8Array(fs.readFileSync(out)));
        assert.equal(got.count, want.count);
        assert.equal(got.length, want.length);
        assert.equal(got.format, want.format);
        for (let i = 0; i < want.count; i++) {
          const a = want.data.subarray(i * want.length, (i + 1) * want.length);
          const b = got.data.subarray(i * want.length, (i + 1) * want.length);
          if (Buffer.compare(a, b) !== 0) assert.fail(`record ${i} differs`);
        }
      });
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});
