// Our LAZ files of point formats 6, 7 and 8 (layered chunks), read by laz-perf: its whole-file reader
// and its per-chunk decoder must give exactly the records of the LAS file we compressed. Besides real
// files, synthetic ones switch between the four scanner channels with colour and extra bytes, where
// the layered items keep one state per channel.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { execFileWithin } from './bounded.mjs';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf');

const buildDir = process.env.ZAVO_BUILD_DIR;
const testdata = process.env.ZAVO_TESTDATA_DIR;
const lascopy = path.join(buildDir, 'tools', 'lascopy', 'lascopy');
// Nine runs of lascopy on small files (each well under a second) share ctest's 600 s for this script.
const lascopyBound = 60_000;

let failures = 0;
function check(ok, message) {
  if (!ok) {
    failures++;
    console.error(`FAIL ${message}`);
  }
}

function lasInfo(buf) {
  const dv = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  const info = {
    headerSize: dv.getUint16(94, true),
    pointOffset: dv.getUint32(96, true),
    vlrCount: dv.getUint32(100, true),
    format: dv.getUint8(104) & 0x3f,
    recordLength: dv.getUint16(105, true),
    count: buf[25] >= 4 ? Number(dv.getBigUint64(247, true)) : dv.getUint32(107, true),
    laz: null,
  };
  let at = info.headerSize;
  for (let i = 0; i < info.vlrCount; i++) {
    const user = buf.subarray(at + 2, at + 18).toString('latin1').replace(/\0.*$/, '');
    const id = dv.getUint16(at + 18, true);
    const length = dv.getUint16(at + 20, true);
    if (user === 'laszip encoded' && id === 22204) {
      const body = at + 54;
      const items = [];
      for (let k = 0; k < dv.getUint16(body + 32, true); k++) {
        items.push({ type: dv.getUint16(body + 34 + 6 * k, true), size: dv.getUint16(body + 36 + 6 * k, true) });
      }
      info.laz = { compressor: dv.getUint16(body, true), chunkSize: dv.getUint32(body + 12, true), items };
    }
    at += 54 + length;
  }
  return info;
}

function layerCount(items) {
  let n = 0;
  for (const item of items) {
    if (item.type === 10) n += 9; // POINT14
    else if (item.type === 11) n += 1; // RGB14
    else if (item.type === 12) n += 2; // RGBNIR14
    else if (item.type === 14) n += item.size; // BYTE14
    else throw new Error(`unexpected item type ${item.type}`);
  }
  return n;
}

function firstDifference(lp, pointer, expected, length) {
  const got = lp.HEAPU8.subarray(pointer, pointer + length);
  for (let k = 0; k < length; k++) if (got[k] !== expected[k]) return k;
  return -1;
}

function readWholeFile(lp, name, laz, las, lasMeta) {
  const data = lp._malloc(laz.length);
  lp.HEAPU8.set(laz, data);
  const reader = new lp.LASZip();
  const point = lp._malloc(lasMeta.recordLength);
  try {
    reader.open(data, laz.length);
    check(reader.getCount() === lasMeta.count, `${name}: laz-perf counts ${reader.getCount()} points`);
    check(reader.getPointLength() === lasMeta.recordLength, `${name}: record length ${reader.getPointLength()}`);
    for (let i = 0; i < lasMeta.count; i++) {
      reader.getPoint(point);
      const at = lasMeta.pointOffset + i * lasMeta.recordLength;
      const k = firstDifference(lp, point, las.subarray(at, at + lasMeta.recordLength), lasMeta.recordLength);
      if (k >= 0) {
        check(false, `${name}: whole-file reader differs at record ${i}, byte ${k}`);
        return;
      }
    }
  } finally {
    reader.delete();
    lp._free(point);
    lp._free(data);
  }
}

function readChunks(lp, name, laz, las, lasMeta) {
  const meta = lasInfo(laz);
  check(meta.laz !== null && meta.laz.compressor === 3, `${name}: not a layered LAZ file`);
  if (!meta.laz) return;
  const layers = layerCount(meta.laz.items);
  const dv = new DataView(laz.buffer, laz.byteOffset, laz.byteLength);
  const point = lp._malloc(meta.recordLength);
  let at = meta.pointOffset + 8;
  let done = 0;
  let chunks = 0;
  try {
    while (done < meta.count) {
      // A layered chunk tells its own size: first record, count, layer sizes, layers.
      const stored = dv.getUint32(at + meta.recordLength, true);
      const n = meta.laz.chunkSize === 0xffffffff ? stored : Math.min(meta.laz.chunkSize, meta.count - done);
      let size = meta.recordLength + 4 + 4 * layers;
      for (let l = 0; l < layers; l++) size += dv.getUint32(at + meta.recordLength + 4 + 4 * l, true);
      const chunk = lp._malloc(size);
      lp.HEAPU8.set(laz.subarray(at, at + size), chunk);
      const decoder = new lp.ChunkDecoder();
      try {
        decoder.open(meta.format, meta.recordLength, chunk);
        for (let i = 0; i < n; i++) {
          decoder.getPoint(point);
          const src = lasMeta.pointOffset + (done + i) * lasMeta.recordLength;
          const k = firstDifference(lp, point, las.subarray(src, src + lasMeta.recordLength), meta.recordLength);
          if (k >= 0) {
            check(false, `${name}: chunk decoder differs at record ${done + i}, byte ${k}`);
            return;
          }
        }
      } finally {
        decoder.delete();
        lp._free(chunk);
      }
      at += size;
      done += n;
      chunks++;
    }
    const tableOffset = Number(dv.getBigInt64(meta.pointOffset, true));
    check(at === tableOffset, `${name}: chunks end at ${at}, the chunk table is at ${tableOffset}`);
  } finally {
    lp._free(point);
  }
  console.log(`${name}: ${done} points in ${chunks} chunks agree`);
}

// A LAS 1.4 file of `count` synthetic records: scanner channels change every few points, colour and
// extra bytes change now and then, GPS time runs in two interleaved sequences.
function syntheticLas(format, extraBytes, count) {
  const base = { 6: 30, 7: 36, 8: 38 }[format];
  const recordLength = base + extraBytes;
  const header = 375;
  const buf = Buffer.alloc(header + count * recordLength);
  const dv = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  buf.write('LASF', 0, 'latin1');
  buf[24] = 1;
  buf[25] = 4;
  buf.write('zavo interop', 26, 'latin1');
  dv.setUint16(94, header, true);
  dv.setUint32(96, header, true);
  dv.setUint8(104, format);
  dv.setUint16(105, recordLength, true);
  for (let k = 0; k < 3; k++) dv.setFloat64(131 + 8 * k, 0.01, true);
  dv.setBigUint64(247, BigInt(count), true);
  let seed = 12345;
  const rnd = (n) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return (seed >>> 8) % n;
  };
  let channel = 0;
  let x = 0;
  const color = [100, 200, 300, 400];
  const extra = new Uint8Array(extraBytes);
  let minX = Infinity, maxX = -Infinity, minY = Infinity, maxY = -Infinity, minZ = Infinity, maxZ = -Infinity;
  for (let i = 0; i < count; i++) {
    const at = header + i * recordLength;
    if (rnd(6) === 0) channel = rnd(4);
    x += rnd(100);
    const y = (x * 3) % 100000;
    const z = rnd(500);
    dv.setInt32(at, x, true);
    dv.setInt32(at + 4, y, true);
    dv.setInt32(at + 8, z, true);
    dv.setUint16(at + 12, rnd(4) === 0 ? rnd(65536) : 300, true);
    const r = 1 + rnd(3);
    buf[at + 14] = r | (3 << 4);
    buf[at + 15] = (channel << 4) | (rnd(2) << 6);
    buf[at + 16] = rnd(5) === 0 ? rnd(32) : 2;
    buf[at + 17] = rnd(3);
    dv.setInt16(at + 18, rnd(200) - 100, true);
    dv.setUint16(at + 20, 7 + (i >> 10), true);
    dv.setFloat64(at + 22, (rnd(3) === 0 ? 5000 : 9000) + i * 0.0001, true);
    if (format >= 7) {
      if (rnd(3) === 0) color[rnd(format === 8 ? 4 : 3)] = rnd(65536);
      for (let k = 0; k < (format === 8 ? 4 : 3); k++) dv.setUint16(at + 30 + 2 * k, color[k], true);
    }
    if (extraBytes && rnd(4) === 0) extra[rnd(extraBytes)] = rnd(256);
    if (extraBytes > 1000) for (let b = 0; b < extraBytes; b += 2) extra[b] = rnd(256);
    buf.set(extra, at + base);
    minX = Math.min(minX, x); maxX = Math.max(maxX, x);
    minY = Math.min(minY, y); maxY = Math.max(maxY, y);
    minZ = Math.min(minZ, z); maxZ = Math.max(maxZ, z);
  }
  const bounds = [maxX, minX, maxY, minY, maxZ, minZ].map((v) => v * 0.01);
  bounds.forEach((v, k) => dv.setFloat64(179 + 8 * k, v, true));
  return buf;
}

const lp = await createLazPerf();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-laz14-'));
try {
  const inputs = [
    'laszip/autzen14_6.las',
    'laszip/autzen14_7.las',
    'laszip/autzen14_8.las',
    'lazperf/rand1_6.las',
    'laszip/ellipsoid-1.4.las',
  ].map((f) => ({ name: f, path: path.join(testdata, f) }));
  // The last: records of 29,839 bytes, whose extra bytes are coded in groups of columns.
  for (const [format, extra, count] of [[6, 0, 120000], [7, 3, 120000], [8, 2, 120000], [7, 29803, 600]]) {
    const p = path.join(tmp, `synthetic_${format}_${extra}.las`);
    fs.writeFileSync(p, syntheticLas(format, extra, count));
    inputs.push({ name: `synthetic format ${format} + ${extra} extra bytes`, path: p });
  }
  for (const [i, input] of inputs.entries()) {
    const out = path.join(tmp, `out${i}.laz`);
    execFileWithin(lascopyBound, `lascopy on ${input.name}`, lascopy, [input.path, out], { stdio: ['ignore', 'ignore', 'inherit'] });
    const las = fs.readFileSync(input.path);
    const lasMeta = lasInfo(las);
    const laz = fs.readFileSync(out);
    readWholeFile(lp, input.name, laz, las, lasMeta);
    readChunks(lp, input.name, laz, las, lasMeta);
  }
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}

if (failures) {
  console.error(`${failures} check(s) failed`);
  process.exit(1);
}
console.log('laz-perf reads our layered LAZ output exactly');
