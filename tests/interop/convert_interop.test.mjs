// Converts LAS and LAZ files with the zavo-convert developer tool and reads the COPC output back with the
// npm package `copc` (the reader the hosted page uses): every node decodes, and the points are the input's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Copc } from 'copc';
import { TimedOut, execFileWithin } from './bounded.mjs';
import { wideLas } from './wide_las.mjs';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf');

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const tool = path.join(buildDir, 'tools', 'convert', 'zavo-convert');
// Ten conversions of small files (each well under a second) share ctest's 600 s for this script.
const conversionBound = 50_000;

// Raw integer X, Y, Z and intensity of every record of an uncompressed LAS file, as sorted keys.
function lasRecords(file) {
  const b = fs.readFileSync(file);
  const offset = b.readUInt32LE(96);
  const length = b.readUInt16LE(105);
  let count = b.readUInt32LE(107);
  if (count === 0 && b[25] >= 4) count = Number(b.readBigUInt64LE(247));
  const scale = [b.readDoubleLE(131), b.readDoubleLE(139), b.readDoubleLE(147)];
  const shift = [b.readDoubleLE(155), b.readDoubleLE(163), b.readDoubleLE(171)];
  const keys = [];
  for (let i = 0; i < count; i++) {
    const at = offset + i * length;
    keys.push(`${b.readInt32LE(at)},${b.readInt32LE(at + 4)},${b.readInt32LE(at + 8)},${b.readUInt16LE(at + 12)}`);
  }
  return { keys: keys.sort(), scale, shift };
}

function convert(input, output, args = []) {
  let stdout;
  try {
    stdout = execFileWithin(conversionBound, `zavo-convert on ${path.basename(input)}`, tool, [input, '-o', output, ...args],
                            { encoding: 'utf8' });
  } catch (e) {
    if (e instanceof TimedOut) throw e;
    throw new Error(`zavo-convert failed on ${input}: ${e.stdout}`);
  }
  const lines = stdout.trim().split('\n').map((l) => JSON.parse(l));
  const last = lines[lines.length - 1];
  assert.equal(last.answer, output, `answer for ${input}`);
  assert.equal(lines[0].status, 'reading');
  assert.equal(lines[lines.length - 2].status, 'done');
  return lines;
}

async function copcRecords(file) {
  const copc = await Copc.create(file);
  const { nodes } = await Copc.loadHierarchyPage(file, copc.info.rootHierarchyPage);
  const [sx, sy, sz] = copc.header.scale;
  const [ox, oy, oz] = copc.header.offset;
  const keys = [];
  for (const node of Object.values(nodes)) {
    if (!node || node.pointCount === 0) continue;
    const view = await Copc.loadPointDataView(file, copc, node);
    const get = ['X', 'Y', 'Z', 'Intensity'].map((d) => view.getter(d));
    for (let i = 0; i < view.pointCount; i++) {
      const x = Math.round((get[0](i) - ox) / sx);
      const y = Math.round((get[1](i) - oy) / sy);
      const z = Math.round((get[2](i) - oz) / sz);
      keys.push(`${x},${y},${z},${get[3](i)}`);
    }
  }
  return { copc, keys: keys.sort() };
}

// Every record of a COPC file decoded by laz-perf's chunk decoder, node by node, as sorted keys of raw X, Y,
// Z, intensity and the extra bytes (from byte `extraAt` of the record).
async function copcRecordsWithExtraBytes(lp, file, extraAt) {
  const copc = await Copc.create(file);
  const { nodes } = await Copc.loadHierarchyPage(file, copc.info.rootHierarchyPage);
  const bytes = fs.readFileSync(file);
  const length = copc.header.pointDataRecordLength;
  const point = lp._malloc(length);
  const keys = [];
  try {
    for (const node of Object.values(nodes)) {
      if (!node || node.pointCount === 0) continue;
      const chunk = lp._malloc(node.pointDataLength);
      lp.HEAPU8.set(bytes.subarray(node.pointDataOffset, node.pointDataOffset + node.pointDataLength), chunk);
      const decoder = new lp.ChunkDecoder();
      try {
        decoder.open(copc.header.pointDataRecordFormat, length, chunk);
        for (let i = 0; i < node.pointCount; i++) {
          decoder.getPoint(point);
          const r = Buffer.from(lp.HEAPU8.subarray(point, point + length));
          keys.push(Buffer.concat([r.subarray(0, 14), r.subarray(extraAt)]).toString('hex'));
        }
      } finally {
        decoder.delete();
        lp._free(chunk);
      }
    }
  } finally {
    lp._free(point);
  }
  return keys.sort();
}

// The same keys of an uncompressed LAS file.
function lasRecordsWithExtraBytes(file, extraAt) {
  const b = fs.readFileSync(file);
  const offset = b.readUInt32LE(96);
  const length = b.readUInt16LE(105);
  const count = b.readUInt32LE(107);
  const keys = [];
  for (let i = 0; i < count; i++) {
    const r = b.subarray(offset + i * length, offset + (i + 1) * length);
    keys.push(Buffer.concat([r.subarray(0, 14), r.subarray(extraAt)]).toString('hex'));
  }
  return keys.sort();
}

// laz-perf installs its own handler for uncaught errors, which hides the message: report failures here.
async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-convert-interop-'));
  try {
    // LAS inputs of formats 1, 3, 6, 7 and 8, and LAZ twins of some of them (same points).
    const cases = [
      ['lazperf/point-time.las', ['--source', '32615']],
      ['pdal/simple.las', ['--source', '2991']],
      ['pdal/test1_4.las', ['--source', '32615']],
      ['laszip/autzen14_6.las', []],
      ['laszip/autzen14_7.las', []],
      ['laszip/autzen14_8.las', []],
      ['laszip/autzen14_7.laz', [], 'laszip/autzen14_7.las'],
      ['pdal/simple.laz', ['--source', '2991'], 'pdal/simple.las'],
    ];
    for (const [name, args, truth] of cases) {
      const input = path.join(dataDir, name);
      const output = path.join(dir, name.replace(/[/.]/g, '_') + '.copc.laz');
      convert(input, output, args);
      const expected = lasRecords(path.join(dataDir, truth ?? name));
      const { copc, keys } = await copcRecords(output);
      assert.deepEqual(copc.header.scale, expected.scale, `${name}: scale`);
      assert.deepEqual(copc.header.offset, expected.shift, `${name}: offset`);
      assert.equal(keys.length, expected.keys.length, `${name}: point count`);
      assert.deepEqual(keys, expected.keys, `${name}: points`);
      assert.ok(copc.wkt && copc.wkt.length > 0, `${name}: WKT record`);
      console.log(`ok ${name}: ${keys.length} points`);
    }

    // A small hostile file: 12 points whose records are 29,839 bytes, nearly all extra bytes, with bounds that
    // miss the points (fixed through the temporary LAZ file). Format 3 becomes format 7: the extra bytes move
    // from byte 34 to 36 of the record.
    {
      const lp = await createLazPerf();
      const wide = path.join(dir, 'wide.las');
      fs.writeFileSync(wide, wideLas(3, 29839, 12, { missBounds: true }));
      const out = path.join(dir, 'wide.copc.laz');
      const events = convert(wide, out, ['--source', '32615']);
      assert.ok(events.some((e) => e.message === 'Fixing bounds...'), 'wide: bounds fixed');
      const got = await copcRecordsWithExtraBytes(lp, out, 36);
      assert.equal(got.length, 12, 'wide: point count');
      assert.deepEqual(got, lasRecordsWithExtraBytes(wide, 34), 'wide: records');
      console.log('ok 12 points of 29,839-byte records');
    }

    // A reprojected output: degrees, WGS 84.
    const input = path.join(dataDir, 'laszip/autzen14_6.las');
    const output = path.join(dir, 'autzen_wgs84.copc.laz');
    convert(input, output, ['--source', '2992', '--target', '4326']);
    const copc = await Copc.create(output);
    assert.match(copc.wkt, /^GEOGCS\["WGS 84"/);
    assert.ok(copc.header.min[0] > -124 && copc.header.max[0] < -122, 'longitude of Oregon');
    assert.ok(copc.header.min[1] > 43 && copc.header.max[1] < 45, 'latitude of Oregon');
    console.log('ok reprojected output');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
}
}

main().catch((e) => {
  console.error(`FAILED: ${e.message}`);
  process.exit(1);
});
