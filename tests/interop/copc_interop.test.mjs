// Our COPC output read by copc.js (the COPC reader the hosted page uses): copcwrite converts LAS/LAZ files
// of formats 1, 3, 6, 7 and 8; copc.js must load every hierarchy page and every node, the node counts must
// add up to the header's point count, and every point must lie inside its node's cube.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { createRequire } from 'node:module';
import { execFileWithin } from './bounded.mjs';

const require = createRequire(import.meta.url);
const { Copc } = require('copc');

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const copcwrite = path.join(buildDir ?? '', 'tools/copcwrite/copcwrite');
// Seven runs of copcwrite on small files (each well under a second) share ctest's 600 s for this script.
const copcwriteBound = 60_000;

const files = [
  'lazperf/1815.laz',               // format 1
  'lazperf/autzen_trim.laz',        // format 3, 110,000 points: several octree levels
  'laszip/autzen14_6.laz',
  'laszip/autzen14_7.las',
  'laszip/autzen14_8.laz',
  'copcjs/ellipsoid-1.4.laz',       // format 7, 2 extra bytes
  'pdal/test1_4.las',
];
// Not here: lazperf/extrabytes and pdal/extrabytes. Their extra-bytes descriptor uses the deprecated array
// type 23, which the writer carries over unchanged and copc.js refuses to parse.

// Like a Range request: a range running past the end gives the bytes that exist (copc.js reads a fixed-size
// prefix first, which small files don't fill).
function fileGetter(file) {
  const fd = fs.openSync(file, 'r');
  const size = fs.fstatSync(fd).size;
  return async (begin, end) => {
    const out = Buffer.alloc(Math.max(0, Math.min(end, size) - begin));
    let done = 0;
    while (done < out.length) {
      const n = fs.readSync(fd, out, done, out.length - done, begin + done);
      if (n === 0) throw new Error(`short read at ${begin + done} in ${file}`);
      done += n;
    }
    return new Uint8Array(out.buffer, out.byteOffset, out.length);
  };
}

function nodeCube(cube, key) {
  const [d, x, y, z] = key.split('-').map(Number);
  const side = (cube[3] - cube[0]) / 2 ** d;
  return [cube[0] + x * side, cube[1] + y * side, cube[2] + z * side,
          cube[0] + (x + 1) * side, cube[1] + (y + 1) * side, cube[2] + (z + 1) * side];
}

const skip = !buildDir || !fs.existsSync(copcwrite) ? 'copcwrite not built' : false;

for (const name of files) {
  test(`copc.js reads our COPC file from ${name}`, { skip }, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-copc-interop-'));
    try {
      const out = path.join(dir, 'out.copc.laz');
      execFileWithin(copcwriteBound, `copcwrite on ${name}`, copcwrite, [path.join(dataDir, name), out, '--epsg', '32615'],
                     { stdio: 'pipe' });
      const get = fileGetter(out);
      const copc = await Copc.create(get);
      assert.equal(copc.header.majorVersion, 1);
      assert.equal(copc.header.minorVersion, 4);
      assert.ok([6, 7, 8].includes(copc.header.pointDataRecordFormat));
      assert.equal(copc.vlrs[0].userId, 'copc');
      assert.ok(copc.wkt && copc.wkt.length > 0, 'WKT record');

      // Every page (our writer makes one) and every node.
      const nodes = {};
      const pending = [copc.info.rootHierarchyPage];
      let pages = 0;
      while (pending.length > 0) {
        const page = pending.pop();
        const subtree = await Copc.loadHierarchyPage(get, page);
        pages++;
        Object.assign(nodes, subtree.nodes);
        for (const child of Object.values(subtree.pages)) pending.push(child);
      }
      assert.equal(pages, 1);
      assert.ok(nodes['0-0-0-0'], 'root node');

      const scale = copc.header.scale;
      let total = 0;
      for (const [key, node] of Object.entries(nodes)) {
        assert.ok(node.pointCount > 0, `node ${key} has points`);
        const view = await Copc.loadPointDataView(get, copc, node);
        assert.equal(view.pointCount, node.pointCount, key);
        total += view.pointCount;
        const cube = nodeCube(copc.info.cube, key);
        const getters = ['X', 'Y', 'Z'].map((d) => view.getter(d));
        for (let i = 0; i < view.pointCount; i++) {
          for (let a = 0; a < 3; a++) {
            const v = getters[a](i);
            const eps = scale[a] / 2;
            assert.ok(v >= cube[a] - eps && v <= cube[a + 3] + eps,
                      `${key}: point ${i} axis ${a} value ${v} outside [${cube[a]}, ${cube[a + 3]}]`);
          }
        }
      }
      assert.equal(total, copc.header.pointCount);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}
