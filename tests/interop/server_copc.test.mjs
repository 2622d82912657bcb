// Reads a COPC file completely through a URL of our loopback file server with copc.js, the reader the
// hosted page uses: every hierarchy page, every node's points, and the raw bytes of the file.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Copc } from 'copc';
import { within } from './bounded.mjs';

const buildDir = process.env.ZAVO_BUILD_DIR ?? 'build';
const dataDir = process.env.ZAVO_TESTDATA_DIR ?? '../shared/testdata';
const serveTool = path.join(buildDir, 'tools', 'serve', 'zavo-serve');
const copcPath = path.join(dataDir, 'copcjs', 'ellipsoid.copc.laz');

const server = spawn(serveTool, [copcPath], { stdio: ['ignore', 'pipe', 'inherit'] });
const exited = once(server, 'exit');

// Every read of the file over HTTP, checked.
async function readAll(url) {
  const copc = await Copc.create(url);
  assert.equal(copc.header.pointCount, 100000);

  // Walk the hierarchy from the root page.
  const nodes = {};
  const pending = [copc.info.rootHierarchyPage];
  let pageCount = 0;
  while (pending.length > 0) {
    const page = pending.pop();
    const subtree = await Copc.loadHierarchyPage(url, page);
    ++pageCount;
    Object.assign(nodes, subtree.nodes);
    pending.push(...Object.values(subtree.pages));
  }
  assert.ok(pageCount >= 1);

  const { min, max } = copc.header;
  const slack = 1e-6;
  let total = 0;
  for (const [key, node] of Object.entries(nodes)) {
    const view = await Copc.loadPointDataView(url, copc, node);
    assert.equal(view.pointCount, node.pointCount, `points of node ${key}`);
    const getters = ['X', 'Y', 'Z'].map((name) => view.getter(name));
    for (let i = 0; i < view.pointCount; ++i) {
      getters.forEach((get, axis) => {
        const value = get(i);
        assert.ok(value >= min[axis] - slack && value <= max[axis] + slack, `node ${key} point ${i} axis ${axis}`);
      });
    }
    total += view.pointCount;
  }
  assert.equal(total, copc.header.pointCount);

  // The bytes themselves, whole and by range, against the file on disk.
  const onDisk = readFileSync(copcPath);
  const whole = Buffer.from(await (await fetch(url)).arrayBuffer());
  assert.ok(whole.equals(onDisk), 'whole file');
  const [someKey, someNode] = Object.entries(nodes)[0];
  const chunk = await Copc.loadCompressedPointDataBuffer(url, someNode);
  const { pointDataOffset: offset, pointDataLength: length } = someNode;
  assert.ok(Buffer.from(chunk).equals(onDisk.subarray(offset, offset + length)), `chunk of node ${someKey}`);

  console.log(`read ${total} points in ${Object.keys(nodes).length} nodes from ${pageCount} hierarchy pages via ${url}`);
}

let read = false;
try {
  const lines = readline.createInterface({ input: server.stdout });
  const [url] = await within(once(lines, 'line'), 30_000, 'the URL line of zavo-serve');
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[a-z]{24}$/);
  await within(readAll(url), 120_000, `reading ${path.basename(copcPath)} over HTTP from zavo-serve`);
  read = true;
} finally {
  // After a failure above the server is only put away, so that the failure is the one reported.
  const ending = read ? 'SIGTERM' : 'SIGKILL';
  server.kill(ending);
  const [code, signal] = await within(exited, 30_000, `zavo-serve to end on ${ending}`, () => server.kill('SIGKILL'));
  if (read) {
    assert.equal(signal, null, 'zavo-serve ends on SIGTERM by itself');
    assert.equal(code, 0);
  }
}
