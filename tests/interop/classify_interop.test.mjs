// Classifies a COPC file with the zavo-classify developer tool and reads the result with the npm package
// `copc` (the reader the hosted page uses): every node decodes, every point is there once with its
// coordinates and intensity, and the points at a modelled wire carry its class while the others keep theirs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Copc } from 'copc';
import { TimedOut, execFileWithin } from './bounded.mjs';

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const convertTool = path.join(buildDir, 'tools', 'convert', 'zavo-convert');
const classifyTool = path.join(buildDir, 'tools', 'classify', 'zavo-classify');

function lastLine(stdout) {
  const lines = stdout.trim().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// Every point of a COPC file: "x,y,z,intensity" (raw integers) -> classification.
async function copcPoints(file) {
  const copc = await Copc.create(file);
  const { nodes } = await Copc.loadHierarchyPage(file, copc.info.rootHierarchyPage);
  const [sx, sy, sz] = copc.header.scale;
  const [ox, oy, oz] = copc.header.offset;
  const points = new Map();
  const list = [];
  for (const node of Object.values(nodes)) {
    if (!node || node.pointCount === 0) continue;
    const view = await Copc.loadPointDataView(file, copc, node);
    const get = ['X', 'Y', 'Z', 'Intensity', 'Classification'].map((d) => view.getter(d));
    for (let i = 0; i < view.pointCount; i++) {
      const x = get[0](i), y = get[1](i), z = get[2](i);
      const key = `${Math.round((x - ox) / sx)},${Math.round((y - oy) / sy)},${Math.round((z - oz) / sz)},${get[3](i)}`;
      assert.ok(!points.has(key), `point ${key} twice`);
      points.set(key, get[4](i));
      list.push([x, y, z]);
    }
  }
  return { copc, points, list };
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-classify-interop-'));
  try {
    // Autzen in Oregon Lambert (international feet), and the same points in WGS 84 degrees for the features.
    const input = path.join(dir, 'autzen.copc.laz');
    const degrees = path.join(dir, 'autzen_wgs84.copc.laz');
    const autzen = path.join(dataDir, 'laszip/autzen14_6.las');
    execFileWithin(120_000, 'zavo-convert on autzen14_6.las', convertTool, [autzen, '-o', input, '--source', '2992']);
    execFileWithin(120_000, 'zavo-convert on autzen14_6.las to degrees', convertTool,
                   [autzen, '-o', degrees, '--source', '2992', '--target', '4326']);
    const { list } = await copcPoints(degrees);
    const a = list[100], b = list[200];
    const feet = 0.3048;  // heights are given in metres
    const wire = [[a[0], a[1], a[2] * feet], [b[0], b[1], b[2] * feet]];

    const request = {
      inputPath: input, outputPath: path.join(dir, 'classified.copc.laz'),
      poles: [], primaryWires: [wire], secondaryWires: [], telecomWires: [], underbuiltWires: [],
      guyWires: [], serviceWires: [], crossarms: [],
      classes: { poles: 30, primaryWires: 31, secondaryWires: 32, telecomWires: 33, underbuiltWires: 34,
                 guyWires: 35, serviceWires: 36, crossarms: 37 },
    };
    const requestFile = path.join(dir, 'request.json');
    fs.writeFileSync(requestFile, JSON.stringify(request));
    let stdout;
    try {
      stdout = execFileWithin(180_000, 'zavo-classify on autzen.copc.laz', classifyTool, [requestFile],
                              { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (e) {
      if (e instanceof TimedOut) throw e;
      throw new Error(`zavo-classify failed: ${e.stdout}`);
    }
    assert.equal(lastLine(stdout).answer, request.outputPath);

    const before = await copcPoints(input);
    const after = await copcPoints(request.outputPath);
    assert.equal(after.points.size, before.points.size, 'every point once');
    assert.equal(after.copc.header.pointCount, before.copc.header.pointCount);
    let wired = 0;
    for (const [key, cls] of before.points) {
      assert.ok(after.points.has(key), `point ${key} kept`);
      const now = after.points.get(key);
      if (now === 31) wired++;
      else assert.equal(now, cls, `point ${key} keeps its class`);
    }
    assert.ok(wired >= 2, `points at the wire: ${wired}`);
    console.log(`ok classified ${after.points.size} points, ${wired} at the wire`);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.message}`);
  process.exit(1);
});
