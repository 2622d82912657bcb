// Drives the application without a window (zavo-headless) the way a page does: checks and converts a file
// while collecting its progress events, asks for a URL of the output and reads it completely over HTTP with
// the npm package `copc`, then classifies the output. With the loopback ports all taken, the application does
// not start: exit status 101 and the file server's message.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Copc } from 'copc';
import { spawnSyncWithin, within } from './bounded.mjs';

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const driver = path.join(buildDir, 'tools', 'headless', 'zavo-headless');

// A query is answered at once; a conversion, a classification or a read over HTTP of the test file takes
// longer on a busy machine. All the bounds of this script together stay under ctest's 600 s.
const query = 15_000;
const job = 120_000;
const read = 60_000;

class Headless {
  constructor() {
    this.child = spawn(driver, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.events = [];
    this.nextId = 1;
    readline.createInterface({ input: this.child.stdout }).on('line', (text) => {
      const line = JSON.parse(text);
      if ('event' in line) {
        this.events.push(line);
      } else {
        const settle = this.pending.get(line.id);
        this.pending.delete(line.id);
        settle(line);
      }
    });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }
  // The answer to a call, waited for at most `ms`; a driver that does not answer in time is killed.
  call(cmd, args, extra = {}, ms = query) {
    const id = this.nextId++;
    const answer = new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(JSON.stringify({ id, cmd, args, ...extra }) + '\n');
    });
    return within(answer, ms, `the answer of zavo-headless to ${cmd}`, () => this.kill());
  }
  async ok(cmd, args, ms = query) {
    const line = await this.call(cmd, args, {}, ms);
    assert.ok('ok' in line, `${cmd}: ${line.err}`);
    return line.ok;
  }
  async end() {
    this.child.stdin.end();
    return within(this.exited, query, 'zavo-headless to exit once its input ended', () => this.kill());
  }
  kill() {
    this.child.kill('SIGKILL');
  }
}

async function readAllOverHttp(url) {
  const copc = await Copc.create(url);
  const { nodes } = await Copc.loadHierarchyPage(url, copc.info.rootHierarchyPage);
  let points = 0;
  for (const node of Object.values(nodes)) {
    if (!node || node.pointCount === 0) continue;
    const view = await Copc.loadPointDataView(url, copc, node);
    const x = view.getter('X');
    for (let i = 0; i < view.pointCount; i++) assert.ok(Number.isFinite(x(i)));
    points += view.pointCount;
  }
  return { copc, points };
}

async function drive(dir) {
  const app = new Headless();
  const input = path.join(dataDir, 'laszip/autzen14_6.las');
  const output = path.join(dir, 'autzen.copc.laz');

  const check = await app.ok('validate_file', { path: input });
  assert.equal(check.pointCount, 110000);
  assert.equal((await app.ok('validate_epsg', { code: 2992 })).valid, true);
  // Two calls at once: the cancel of another path is answered while the conversion runs.
  const converting = app.ok('convert_file', { inputPath: input, outputPath: output, crs: { sourceEpsg: 2992 } }, job);
  assert.equal(await app.ok('cancel_conversion', { inputPath: path.join(dir, 'other.las') }), null);
  assert.equal(await converting, output);
  const progress = app.events.filter((e) => e.event === 'conversion-progress' && e.payload.file === input);
  assert.equal(progress[0].payload.status, 'reading');
  assert.equal(progress[progress.length - 1].payload.status, 'done');
  assert.equal(progress[progress.length - 1].payload.message, `Saved to ${output}`);

  const url = await app.ok('get_file_serve_url', { path: output });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[a-z]{24}$/);
  const { copc, points } = await within(readAllOverHttp(url), read, `reading ${url} over HTTP`, () => app.kill());
  assert.equal(points, 110000);
  assert.equal(copc.header.pointCount, 110000);

  const classified = path.join(dir, 'classified.copc.laz');
  const request = {
    inputPath: output, outputPath: classified, poles: [], primaryWires: [], secondaryWires: [], telecomWires: [],
    underbuiltWires: [], guyWires: [], serviceWires: [], crossarms: [],
    classes: [1, 2, 3, 4, 5, 6, 7, 8],
  };
  assert.equal(await app.ok('classify_from_model', { input: request }, job), classified);
  const done = app.events.filter((e) => e.event === 'classification-progress');
  assert.equal(done[done.length - 1].payload.status, 'done');
  const classifiedUrl = await app.ok('get_file_serve_url', { path: classified });
  const reread = await within(readAllOverHttp(classifiedUrl), read, `reading ${classifiedUrl} over HTTP`, () => app.kill());
  assert.equal(reread.points, 110000);

  const refused = await app.call('validate_epsg', { code: 4326 }, { origin: 'https://evil.example' });
  assert.equal(refused.err, 'Command validate_epsg not allowed by ACL');
  assert.equal(await app.end(), 0);
  console.log(`ok converted, served (${points} points read over HTTP) and classified`);
}

// Hostile request lines are answered and the driver goes on: bytes that are not UTF-8 come back escaped, a
// line nesting 300,000 brackets is refused as malformed, an origin that is no text is malformed, and an id
// beyond 64 bits comes back exactly as written. The file-system plugin hands over whole files as base64 and
// lists a name that is not UTF-8 with U+FFFD.
async function hostileLines(dir) {
  const data = path.join(dir, 'xdg-data', 'com.zy.zavo-desktop');
  fs.mkdirSync(path.join(data, 'odd'), { recursive: true });
  const bytes = Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 7919) & 255));
  fs.writeFileSync(path.join(data, 'whole.bin'), bytes);
  fs.writeFileSync(Buffer.concat([Buffer.from(path.join(data, 'odd', 'caf')), Buffer.from([0xe9]), Buffer.from('.las')]), '');
  const deep = '{"id":5,"cmd":"validate_epsg","args":' + '['.repeat(300000) + ']'.repeat(300000) + '}';
  const input = Buffer.concat([
    Buffer.from([0xff, 0x0a]),
    Buffer.from(deep + '\n'),
    Buffer.from('{"id":2,"cmd":"validate_epsg","args":{"code":4326},"origin":null}\n'),
    Buffer.from('{"id":3,"cmd":"validate_epsg","args":{"code":4326},"origin":4326}\n'),
    Buffer.from('{"id":99999999999999999999999999999999999999,"cmd":"validate_epsg","args":{"code":4326}}\n'),
    Buffer.from('{"id":6,"cmd":"fs|read_file","args":{"path":"whole.bin","options":{"baseDir":14}}}\n'),
    Buffer.from('{"id":7,"cmd":"fs|read_dir","args":{"path":"odd","options":{"baseDir":14}}}\n'),
  ]);
  const env = { ...process.env, XDG_DATA_HOME: path.join(dir, 'xdg-data') };
  const r = spawnSyncWithin(60_000, 'zavo-headless on hostile request lines', driver, [], { input, env, maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, r.stderr.toString());
  const lines = r.stdout.toString('utf8').trim().split('\n');
  const byId = new Map(lines.map((text) => [/^\{"id":([^,]*),/.exec(text)?.[1], text]));
  assert.equal(lines[0], '{"id":null,"err":"malformed request line: \\\\xFF"}');
  assert.equal(JSON.parse(lines[1]).err, `malformed request line: ${deep}`);
  for (const id of ['2', '3']) assert.match(byId.get(id), /^\{"id":\d,"err":"malformed request line: /);
  assert.equal(byId.get('99999999999999999999999999999999999999'),
               '{"id":99999999999999999999999999999999999999,"ok":{"valid":true,"code":4326,"name":"WGS 84"}}');
  assert.deepEqual(Buffer.from(JSON.parse(byId.get('6')).bytes, 'base64'), bytes);
  assert.deepEqual(JSON.parse(byId.get('7')).ok, [{ name: 'caf\ufffd.las', isDirectory: false, isFile: true, isSymlink: false }]);
  console.log('ok hostile request lines answered; whole files as base64');
}

// Every port the system could pick taken, inside a network namespace of our own.
function portTaken() {
  const probe = spawnSyncWithin(query, 'unshare -rn true', 'unshare', ['-rn', 'true']);
  if (probe.status !== 0) {
    console.log('skipped: no network namespace available here');
    return;
  }
  // The holder bounds its own run of the driver with the same helper; a run it gave up on fails the holder,
  // whose stderr then says so.
  const holder = `
    const net = require('node:net');
    const a = net.createServer().listen(40000, '127.0.0.1', () => {
      const b = net.createServer().listen(40001, '127.0.0.1', async () => {
        const { spawnSyncWithin } = await import(process.argv[2]);
        const r = spawnSyncWithin(${query}, 'zavo-headless with every port taken', process.argv[1], [],
                                  { encoding: 'utf8', input: '' });
        console.log(JSON.stringify({ status: r.status, stderr: r.stderr }));
        process.exit(0);
      });
    });`;
  const r = spawnSyncWithin(2 * query, 'node holding every port', 'unshare', ['-rn', 'sh', '-c',
    'echo "40000 40001" > /proc/sys/net/ipv4/ip_local_port_range && exec node -e "$0" "$1" "$2"', holder, driver,
    new URL('./bounded.mjs', import.meta.url).href], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  const result = JSON.parse(r.stdout.trim());
  assert.equal(result.status, 101);
  assert.match(result.stderr, /^file server bind: Address already in use \(os error 98\)\n$/);
  console.log('ok port taken: exit 101');
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-headless-'));
  try {
    await drive(dir);
    await hostileLines(dir);
    portTaken();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack}`);
  process.exit(1);
});
