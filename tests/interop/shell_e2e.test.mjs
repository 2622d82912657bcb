// The desktop program end to end in the real engine: the development build shows a test page served here on
// http://localhost:3000/, which converts a file through window.zavo while collecting its progress events, reads
// the output over the file server with the npm package `copc` (bundled for the page), checks the window and
// the plugins, and reports back. The same page from another origin, and a frame of another origin inside it,
// are refused. A screenshot of the window is kept; its size, minimum size and title are checked. With every
// loopback port taken the program does not start: status 101, the file server's message, no window.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import * as esbuild from 'esbuild';

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const program = path.join(buildDir, 'src', 'shell', 'zavo-desktop-dev');
const artifacts = path.join(buildDir, 'test-artifacts');
const lazPerfWasm = path.join(path.dirname(new URL(import.meta.url).pathname), 'node_modules/laz-perf/lib/web/laz-perf.wasm');

const page = (settings) => `<!doctype html><html><head><title>e2e</title></head><body>
<h1>Zavo Desktop end-to-end page</h1><pre id="log"></pre>
<iframe src="http://127.0.0.1:3000/frame.html" width="300" height="60"></iframe>
<script src="/copc.js"></script>
<script>
const settings = ${JSON.stringify(settings)};
const log = (line) => { document.getElementById('log').textContent += line + '\\n'; };
const attempt = async (work) => { try { return { ok: await work() }; } catch (e) { return { err: String(e) }; } };
(async () => {
  const z = window.zavo, out = {};
  out.epsg = await attempt(() => z.invoke('validate_epsg', { code: 2992 }));
  out.file = await attempt(() => z.invoke('validate_file', { path: settings.input }));
  const events = [];
  const stop = await z.listen('conversion-progress', (e) => events.push(e));
  out.convert = await attempt(() => z.invoke('convert_file', { inputPath: settings.input, outputPath: settings.output, crs: { sourceEpsg: 2992 } }));
  stop();
  out.events = events;
  log('converted: ' + JSON.stringify(out.convert));
  out.url = await attempt(() => z.invoke('get_file_serve_url', { path: settings.output }));
  out.read = await attempt(async () => {
    const { Copc } = CopcLib;
    const url = out.url.ok;
    const copc = await Copc.create(url);
    const { nodes } = await Copc.loadHierarchyPage(url, copc.info.rootHierarchyPage);
    let points = 0;
    for (const node of Object.values(nodes)) {
      if (!node || node.pointCount === 0) continue;
      const view = await Copc.loadPointDataView(url, copc, node);
      points += view.pointCount;
    }
    return { points, header: copc.header.pointCount };
  });
  log('read over HTTP: ' + JSON.stringify(out.read));
  out.title = await attempt(() => z.invoke('window|title', {}));
  out.size = await attempt(() => z.invoke('window|inner_size', {}));
  out.appData = await attempt(() => z.invoke('fs|read_text_file', { path: 'hello.txt', baseDir: 'AppData' }));
  out.outside = await attempt(() => z.invoke('fs|read_text_file', { path: '/etc/passwd' }));
  out.unknown = await attempt(() => z.invoke('menu|new', {}));
  out.notListed = await attempt(() => z.invoke('shell|execute', {}));
  for (const key of ['epsg', 'file', 'url', 'title', 'size', 'appData', 'outside', 'unknown', 'notListed'])
    log(key + ': ' + JSON.stringify(out[key]));
  log('conversion events: ' + events.length);
  const answer = window.confirm('A promise?');
  out.confirmIsPromise = answer instanceof Promise;
  log('confirm gives a promise: ' + out.confirmIsPromise);
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>`;

// A page of another origin: its call is refused.
const refusedPage = (kind) => `<!doctype html><html><body><script>
window.zavo.invoke('validate_epsg', { code: 4326 }).then(
  (ok) => fetch('/report-${kind}', { method: 'POST', body: JSON.stringify({ ok }) }),
  (err) => fetch('/report-${kind}', { method: 'POST', body: JSON.stringify({ err: String(err) }) }));
</script></body></html>`;

// CRC-32 of PNG chunks (Node's zlib.crc32 is missing before Node 20.15).
const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A rectangle of the screen (an X window dump of a true-colour screen) as a PNG file.
function xwdToPng(xwd, file, crop) {
  const field = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = field(0), byteOrder = field(7);
  const { x: left, y: top, width, height } = crop;
  const bytesPerLine = field(12), colors = field(19);
  const pixelBytes = field(11) / 8;  // rows may be padded beyond width x pixel size
  assert.ok(pixelBytes >= 3 && field(2) === 2, 'a true-colour screen dump');
  const pixels = headerSize + colors * 12;
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 3 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const at = pixels + (y + top) * bytesPerLine + (x + left) * pixelBytes;
      const to = y * (width * 3 + 1) + 1 + x * 3;
      const [r, g, b] = byteOrder === 0 ? [at + 2, at + 1, at] : [at + pixelBytes - 3, at + pixelBytes - 2, at + pixelBytes - 1];
      raw[to] = xwd[r];
      raw[to + 1] = xwd[g];
      raw[to + 2] = xwd[b];
    }
  }
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // truecolour
  fs.writeFileSync(file, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]));
}

function windowOf(title) {
  const info = spawnSync('xwininfo', ['-name', title], { encoding: 'utf8' });
  if (info.status !== 0) return null;
  const number = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info.stdout)[1]);
  return { id: /Window id: (0x[0-9a-f]+)/.exec(info.stdout)[1], width: number('Width'), height: number('Height'),
           x: number('Absolute upper-left X'), y: number('Absolute upper-left Y'),
           mapped: /Map State: IsViewable/.test(info.stdout) };
}

function serve(routes) {
  const reports = new Map();
  const waiting = new Map();
  const handler = (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        reports.set(url.pathname, JSON.parse(body));
        waiting.get(url.pathname)?.();
        res.end('ok');
      });
      return;
    }
    const route = routes[url.pathname];
    if (!route) { res.statusCode = 404; res.end(); return; }
    res.setHeader('content-type', route.type);
    res.end(route.body);
  };
  const servers = ['127.0.0.1', '::1'].map((host) => http.createServer(handler).listen(3000, host));
  const report = (name, ms = 120000) => reports.has(name) ? Promise.resolve(reports.get(name)) : new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${name} within ${ms} ms`)), ms);
    waiting.set(name, () => { clearTimeout(timer); resolve(reports.get(name)); });
  });
  return { report, close: () => servers.forEach((s) => s.close()) };
}

async function endToEnd(dir) {
  const bundle = path.join(dir, 'copc.js');
  await esbuild.build({ stdin: { contents: 'export * from "copc";', resolveDir: path.dirname(lazPerfWasm) },
    bundle: true, format: 'iife', globalName: 'CopcLib', platform: 'browser', outfile: bundle, logLevel: 'error' });
  const settings = { input: path.join(dataDir, 'laszip/autzen14_6.las'), output: path.join(dir, 'autzen.copc.laz') };
  const server = serve({
    '/': { type: 'text/html', body: page(settings) },
    '/copc.js': { type: 'text/javascript', body: fs.readFileSync(bundle) },
    '/laz-perf.wasm': { type: 'application/wasm', body: fs.readFileSync(lazPerfWasm) },
    '/frame.html': { type: 'text/html', body: refusedPage('frame') },
    '/acl.html': { type: 'text/html', body: refusedPage('acl') },
  });
  const home = path.join(dir, 'home');
  fs.mkdirSync(path.join(home, 'data', 'com.zy.zavo-desktop'), { recursive: true });
  fs.writeFileSync(path.join(home, 'data', 'com.zy.zavo-desktop', 'hello.txt'), 'hello from the app data');
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
                XDG_CACHE_HOME: path.join(home, 'cache') };
  const app = spawn(program, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    const out = await server.report('/report');
    assert.deepEqual(out.epsg.ok, { valid: true, code: 2992, name: 'NAD83 / Oregon GIC Lambert (ft)' });
    assert.equal(out.file.ok.pointCount, 110000);
    assert.equal(out.convert.ok, settings.output, JSON.stringify(out.convert));
    assert.equal(out.events[0].event, 'conversion-progress');
    assert.equal(out.events[0].payload.status, 'reading');
    assert.equal(out.events.at(-1).payload.status, 'done');
    assert.match(out.url.ok, /^http:\/\/127\.0\.0\.1:\d+\/[a-z]{24}$/);
    assert.deepEqual(out.read.ok, { points: 110000, header: 110000 });
    assert.equal(out.title.ok, 'Zavo Desktop');
    assert.deepEqual(out.size.ok, { width: 1280, height: 800 });
    assert.equal(out.appData.ok, 'hello from the app data');
    assert.equal(out.outside.err, 'forbidden path: /etc/passwd');
    assert.equal(out.unknown.err, 'Command menu|new is not available in this application');
    assert.equal(out.notListed.err, 'Command shell|execute not allowed by ACL');
    assert.equal(out.confirmIsPromise, true);
    // A frame of another origin inside the admitted page is refused.
    assert.deepEqual(await server.report('/report-frame'), { err: 'Command validate_epsg not allowed by ACL' });

    const win = windowOf('Zavo Desktop');
    assert.ok(win && win.mapped, 'the window is shown');
    assert.equal(win.width, 1280);
    assert.equal(win.height, 800);
    const hints = spawnSync('xprop', ['-id', win.id, 'WM_NORMAL_HINTS'], { encoding: 'utf8' }).stdout;
    assert.match(hints, /minimum size: 800 by 600/);
    // The screen, cropped to the window, once the page has painted its last lines (and the dialog is up).
    await new Promise((resolve) => setTimeout(resolve, 1000));
    fs.mkdirSync(artifacts, { recursive: true });
    const dump = spawnSync('xwd', ['-root', '-silent'], { maxBuffer: 64 << 20 });
    xwdToPng(dump.stdout, path.join(artifacts, 'zavo-desktop-window.png'), win);
    console.log('ok end to end: converted, read 110000 points over HTTP, window 1280x800 (min 800x600)');
  } finally {
    app.kill('SIGKILL');
    server.close();
  }
}

// The page served from an origin that is not admitted (loaded as the top document) is refused too.
async function refusedOrigin(dir) {
  const server = serve({ '/': { type: 'text/html', body: '<script>location.href = "http://127.0.0.1:3000/acl.html";</script>' },
                         '/acl.html': { type: 'text/html', body: refusedPage('acl') } });
  const app = spawn(program, [], { env: { ...process.env, HOME: dir }, stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    assert.deepEqual(await server.report('/report-acl'), { err: 'Command validate_epsg not allowed by ACL' });
    console.log('ok a page of another origin is refused');
  } finally {
    app.kill('SIGKILL');
    server.close();
  }
}

// fs|read_file hands the page its bytes as a Uint8Array, read off the UI thread: a file of 200 MiB arrives
// whole. A file too large to hand over is refused, and a folder holding a name that is not UTF-8 is listed.
const fnv1aSource = `(bytes) => {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
}`;
const fnv1a = eval(fnv1aSource);

const readFilePage = `<!doctype html><html><body><pre id="log"></pre><script>
const fnv1a = ${fnv1aSource};
const attempt = async (work) => { try { return { ok: await work() }; } catch (e) { return { err: String(e) }; } };
(async () => {
  const z = window.zavo, out = {};
  out.small = await attempt(async () => Array.from(await z.invoke('fs|read_file', { path: 'small.bin', baseDir: 'AppData' })));
  out.big = await attempt(async () => {
    const started = performance.now();
    const bytes = await z.invoke('fs|read_file', { path: 'big.bin', baseDir: 'AppData' });
    const ms = performance.now() - started;
    return { binary: bytes instanceof Uint8Array, length: bytes.length, checksum: fnv1a(bytes), ms };
  });
  out.huge = await attempt(() => z.invoke('fs|read_file', { path: 'huge.bin', baseDir: 'AppData' }));
  out.list = await attempt(() => z.invoke('fs|read_dir', { path: 'odd', baseDir: 'AppData' }));
  await fetch('/report-fs', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>`;

async function readFileWhole(dir) {
  const home = path.join(dir, 'fs-home');
  const data = path.join(home, 'data', 'com.zy.zavo-desktop');
  fs.mkdirSync(path.join(data, 'odd'), { recursive: true });
  const big = Buffer.alloc(200 * 1024 * 1024);
  for (let i = 0, x = 7; i < big.length; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    big[i] = x >>> 24;
  }
  fs.writeFileSync(path.join(data, 'big.bin'), big);
  fs.writeFileSync(path.join(data, 'small.bin'), Buffer.from([0, 1, 127, 128, 255]));
  const huge = fs.openSync(path.join(data, 'huge.bin'), 'w');
  fs.ftruncateSync(huge, 2 ** 31 + 1);  // sparse: no disk space taken
  fs.closeSync(huge);
  fs.writeFileSync(Buffer.concat([Buffer.from(path.join(data, 'odd', 'caf')), Buffer.from([0xe9]), Buffer.from('.las')]), '');
  const server = serve({ '/': { type: 'text/html', body: readFilePage } });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
                XDG_CACHE_HOME: path.join(home, 'cache') };
  const app = spawn(program, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    const out = await server.report('/report-fs', 300000);
    assert.deepEqual(out.small.ok, [0, 1, 127, 128, 255]);
    assert.ok(out.big.ok, JSON.stringify(out.big));
    assert.deepEqual({ ...out.big.ok, ms: 0 }, { binary: true, length: big.length, checksum: fnv1a(big), ms: 0 });
    assert.equal(out.huge.err, `file too large to read whole: ${path.join(data, 'huge.bin')} (2147483649 bytes, at most 2147483648)`);
    assert.deepEqual(out.list.ok, [{ name: 'caf\ufffd.las', isDirectory: false, isFile: true, isSymlink: false }]);
    console.log(`ok read_file: 200 MiB as a Uint8Array in ${(out.big.ok.ms / 1000).toFixed(1)} s; too large refused; odd names listed`);
  } finally {
    app.kill('SIGKILL');
    server.close();
  }
}

// Every port the system could pick taken, inside a network namespace of our own.
function portTaken() {
  if (spawnSync('unshare', ['-rn', 'true']).status !== 0) {
    console.log('skipped: no network namespace available here');
    return;
  }
  const holder = `
    const net = require('node:net'); const { spawnSync } = require('node:child_process');
    net.createServer().listen(40000, '127.0.0.1', () => net.createServer().listen(40001, '127.0.0.1', () => {
      const r = spawnSync(process.argv[1], [], { encoding: 'utf8' });
      console.log(JSON.stringify({ status: r.status, stderr: r.stderr }));
      process.exit(0);
    }));`;
  const r = spawnSync('unshare', ['-rn', 'sh', '-c',
    'echo "40000 40001" > /proc/sys/net/ipv4/ip_local_port_range && exec node -e "$0" "$1"', holder, program],
    { encoding: 'utf8' });
  const result = JSON.parse(r.stdout.trim().split('\n').pop());
  assert.equal(result.status, 101, result.stderr);
  assert.match(result.stderr, /file server bind: Address already in use \(os error 98\)\n$/);
  assert.equal(windowOf('Zavo Desktop'), null, 'no window is left');
  console.log('ok port taken: exit 101, no window');
}

async function main() {
  if (!process.env.DISPLAY) {
    console.log('skipped: no display (run under xvfb-run)');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-e2e-'));
  try {
    await endToEnd(dir);
    await refusedOrigin(dir);
    await readFileWhole(dir);
    portTaken();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  process.exit(0);
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack}`);
  process.exit(1);
});
