// The desktop program end to end in the real engine: the development build shows a test page served here on
// http://localhost:3000/, which converts a file through window.zavo while collecting its progress events, reads
// the output over the file server with the npm package `copc` (bundled for the page), checks the window and
// the plugins and the framework commands, and reports back. The same page from another origin, a frame of
// another origin inside it and a sandboxed frame (an opaque origin) at the page's own address are refused. A
// screenshot of the window is kept; its size, minimum size and title are checked. The plugins take the
// framework's argument shapes: files read whole and line by line, the five dialogs answered by a key or by
// closing them. Closing the window, or SIGTERM, while a conversion writes leaves no scratch file. With every
// loopback port taken the program does not start: status 101, the file server's message, no window.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import * as esbuild from 'esbuild';
import { spawnSyncWithin, within } from './bounded.mjs';

const buildDir = process.env.ZAVO_BUILD_DIR;
const dataDir = process.env.ZAVO_TESTDATA_DIR;
const program = path.join(buildDir, 'src', 'shell', 'zavo-desktop-dev');
const artifacts = path.join(buildDir, 'test-artifacts');
const lazPerfWasm = path.join(path.dirname(new URL(import.meta.url).pathname), 'node_modules/laz-perf/lib/web/laz-perf.wasm');
// The X helpers (xwininfo, xprop, close-window, press-key) answer at once.
const xQuery = 10_000;

const page = (settings) => `<!doctype html><html><head><title>e2e</title></head><body>
<h1>Zavo Desktop end-to-end page</h1><pre id="log"></pre>
<iframe src="http://127.0.0.1:3000/frame.html" width="300" height="60"></iframe>
<iframe sandbox="allow-scripts" src="http://localhost:3000/sandboxed.html" width="300" height="60"></iframe>
<iframe sandbox="allow-scripts allow-same-origin" src="http://localhost:3000/same-origin.html" width="300" height="60"></iframe>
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
  out.appData = await attempt(async () => new TextDecoder().decode(
    await z.invoke('fs|read_text_file', { path: 'hello.txt', options: { baseDir: 14 } })));
  out.outside = await attempt(() => z.invoke('fs|read_text_file', { path: '/etc/passwd' }));
  out.unknown = await attempt(() => z.invoke('menu|new', {}));
  out.notListed = await attempt(() => z.invoke('shell|execute', {}));
  for (const key of ['epsg', 'file', 'url', 'title', 'size', 'appData', 'outside', 'unknown', 'notListed'])
    log(key + ': ' + JSON.stringify(out[key]));
  log('conversion events: ' + events.length);
  // Framework commands: paths (compared with Node's path.posix by the test), window queries, an event the
  // page sends itself and hears through its own listener.
  out.paths = {};
  for (const [name, cmd, args] of settings.pathCases) out.paths[name] = await attempt(() => z.invoke(cmd, args));
  out.cursor = await attempt(() => z.invoke('window|cursor_position', {}));
  out.monitorAt = await attempt(() => z.invoke('window|monitor_from_point', { x: 1, y: 1 }));
  out.monitorNowhere = await attempt(() => z.invoke('window|monitor_from_point', { x: -1e6, y: -1e6 }));
  out.monitorBadArgs = await attempt(() => z.invoke('window|monitor_from_point', { x: 'a', y: 0 }));
  out.ping = await attempt(() => new Promise(async (resolve, reject) => {
    setTimeout(() => reject(new Error('no page:ping event')), 10000);
    const stop = await z.listen('page:ping', (e) => { stop(); resolve(e.payload); });
    await z.invoke('event|emit', { event: 'page:ping', payload: { n: 1 } });
  }));
  out.badListen = await attempt(() => z.listen('not an event name', () => {}));
  out.notAvailable = [];
  for (const cmd of settings.windowCommands) {
    const answer = await attempt(() => z.invoke(cmd, {}));
    if (/not available/.test(answer.err)) out.notAvailable.push(cmd);
  }
  for (const key of ['paths', 'cursor', 'monitorAt', 'monitorNowhere', 'monitorBadArgs', 'ping', 'badListen'])
    log(key + ': ' + JSON.stringify(out[key]));
  const answer = window.confirm('A promise?');
  out.confirmIsPromise = answer instanceof Promise;
  log('confirm gives a promise: ' + out.confirmIsPromise);
  await fetch('/report', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>`;

// A page of another origin: its call is refused. (A sandboxed frame's report is a request from an opaque
// origin: no-cors, the body still arrives.)
const refusedPage = (kind) => `<!doctype html><html><body><script>
const report = (body) => fetch('/report-${kind}', { method: 'POST', mode: 'no-cors', body: JSON.stringify(body) });
if (!window.zavo) report({ err: 'no bridge in this frame' });
else window.zavo.invoke('validate_epsg', { code: 4326 }).then((ok) => report({ ok }), (err) => report({ err: String(err) }));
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

// Path commands as the page's API sends them; the answers are Node's path.posix (extname without its dot).
function pathCases(appData) {
  const p = path.posix;
  return [
    ['join', 'path|join', { paths: ['/data/', '../etc', './passwd'] }, { ok: p.join('/data/', '../etc', './passwd') }],
    ['joinRelative', 'path|join', { paths: ['..', 'a', '', '../../b/'] }, { ok: p.join('..', 'a', '', '../../b/') }],
    ['joinMissing', 'path|join', { path: '/data' },
      { err: 'invalid args `paths` for command `path|join`: command path|join missing required key paths' }],
    ['resolve', 'path|resolve', { paths: ['/foo/bar', './baz', '../qux/'] }, { ok: p.resolve('/foo/bar', './baz', '../qux/') }],
    ['normalize', 'path|normalize', { path: '//a/./b/../../c//' }, { ok: p.normalize('//a/./b/../../c//') }],
    ['dirname', 'path|dirname', { path: '/data/survey/x.las' }, { ok: p.dirname('/data/survey/x.las') }],
    ['basename', 'path|basename', { path: '/data/survey/x.copc.laz', ext: '.laz' }, { ok: p.basename('/data/survey/x.copc.laz', '.laz') }],
    ['extname', 'path|extname', { path: '/data/survey/x.copc.laz' }, { ok: p.extname('/data/survey/x.copc.laz').slice(1) }],
    ['isAbsolute', 'path|is_absolute', { path: 'data/x.las' }, { ok: p.isAbsolute('data/x.las') }],
    ['appData', 'path|resolve_directory', { directory: 14, path: 'db/app.sqlite' }, { ok: p.join(appData, 'db/app.sqlite') }],
  ];
}

// The window and web view commands of the permission list (src/app/config.cpp), the two toggles aside.
function windowQueries() {
  const config = fs.readFileSync(new URL('../../src/app/config.cpp', import.meta.url), 'utf8');
  const listed = [...config.matchAll(/"((?:window|webview)\|[a-z_]+)"/g)].map((m) => m[1]);
  assert.ok(listed.length > 20, 'the permission list is where it was');
  return listed.filter((cmd) => !cmd.includes('toggle'));
}

function checkFrameworkCommands(out, cases) {
  assert.deepEqual(out.notAvailable, [], 'every window and web view query is served');
  for (const [name, , , expected] of cases) assert.deepEqual(out.paths[name], expected, name);
  assert.equal(typeof out.cursor.ok?.x, 'number', JSON.stringify(out.cursor));
  assert.equal(typeof out.cursor.ok?.y, 'number');
  const monitor = out.monitorAt.ok;
  assert.deepEqual(Object.keys(monitor ?? {}), ['name', 'size', 'position', 'workArea', 'scaleFactor'], JSON.stringify(out.monitorAt));
  assert.ok(monitor.size.width > 0 && monitor.size.height > 0);
  assert.deepEqual(out.monitorNowhere, { ok: null });
  assert.deepEqual(out.monitorBadArgs, {
    err: 'invalid args `x` for command `window|monitor_from_point`: invalid type: string "a", expected f64' });
  assert.deepEqual(out.ping, { ok: { n: 1 } });
  assert.match(out.badListen.err, /^invalid args `event` for command `event\|listen`: invalid value: string "not an event name"/);
  console.log('ok framework commands: paths as path.posix, window queries, the page hears its own event');
}

function windowOf(title) {
  const info = spawnSyncWithin(xQuery, `xwininfo -name ${title}`, 'xwininfo', ['-name', title], { encoding: 'utf8' });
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
  await within(esbuild.build({ stdin: { contents: 'export * from "copc";', resolveDir: path.dirname(lazPerfWasm) },
    bundle: true, format: 'iife', globalName: 'CopcLib', platform: 'browser', outfile: bundle, logLevel: 'error' }),
    120_000, 'esbuild to bundle copc', () => esbuild.stop());
  const settings = { input: path.join(dataDir, 'laszip/autzen14_6.las'), output: path.join(dir, 'autzen.copc.laz'),
                    pathCases: pathCases(path.join(dir, 'home', 'data', 'com.zy.zavo-desktop')),
                    windowCommands: windowQueries() };
  const server = serve({
    '/': { type: 'text/html', body: page(settings) },
    '/copc.js': { type: 'text/javascript', body: fs.readFileSync(bundle) },
    '/laz-perf.wasm': { type: 'application/wasm', body: fs.readFileSync(lazPerfWasm) },
    '/frame.html': { type: 'text/html', body: refusedPage('frame') },
    '/acl.html': { type: 'text/html', body: refusedPage('acl') },
    '/sandboxed.html': { type: 'text/html', body: refusedPage('sandboxed') },
    '/same-origin.html': { type: 'text/html', body: refusedPage('same-origin') },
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
    // A sandboxed frame at the admitted address has an opaque origin: refused. Allowed its own origin, it
    // calls like the page.
    assert.deepEqual(await server.report('/report-sandboxed'), { err: 'Command validate_epsg not allowed by ACL' });
    assert.equal((await server.report('/report-same-origin')).ok?.code, 4326);
    checkFrameworkCommands(out, settings.pathCases);

    const win = windowOf('Zavo Desktop');
    assert.ok(win && win.mapped, 'the window is shown');
    assert.equal(win.width, 1280);
    assert.equal(win.height, 800);
    const hints = spawnSyncWithin(xQuery, 'xprop WM_NORMAL_HINTS', 'xprop', ['-id', win.id, 'WM_NORMAL_HINTS'],
                                  { encoding: 'utf8' }).stdout;
    assert.match(hints, /minimum size: 800 by 600/);
    // The screen, cropped to the window, once the page has painted its last lines (and the dialog is up).
    await new Promise((resolve) => setTimeout(resolve, 1000));
    fs.mkdirSync(artifacts, { recursive: true });
    const dump = spawnSyncWithin(30_000, 'xwd -root', 'xwd', ['-root', '-silent'], { maxBuffer: 64 << 20 });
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

// A LAS 1.2 file of point format 1 with `count` points spread over a 1 km square.
function largeLas(file, count) {
  const header = 227, length = 28, scale = 0.01;
  const bytes = Buffer.alloc(header + count * length);
  bytes.write('LASF', 0, 'latin1');
  bytes[24] = 1;
  bytes[25] = 2;
  bytes.writeUInt16LE(header, 94);
  bytes.writeUInt32LE(header, 96);
  bytes[104] = 1;
  bytes.writeUInt16LE(length, 105);
  bytes.writeUInt32LE(count, 107);
  bytes.writeUInt32LE(count, 111);
  [scale, scale, scale, 600000, 4000000, 0].forEach((v, i) => bytes.writeDoubleLE(v, 131 + 8 * i));
  [601000, 600000, 4001000, 4000000, 50, 0].forEach((v, i) => bytes.writeDoubleLE(v, 179 + 8 * i));
  let seed = 1;
  for (let i = 0, at = header; i < count; i++, at += length) {
    seed = (seed * 1103515245 + 12345) >>> 0;
    bytes.writeInt32LE(seed % 100000, at);
    bytes.writeInt32LE((seed >>> 7) % 100000, at + 4);
    bytes.writeInt32LE(i % 5000, at + 8);
    bytes[at + 14] = 0x09;  // return 1 of 1
    bytes.writeDoubleLE(i, at + 20);
  }
  fs.writeFileSync(file, bytes);
}

// The program ended while a conversion writes, by closing its window or by SIGTERM, with scratch files named
// as on a file system without unnamed files: it removes them as it ends, and an earlier output stays.
async function endedMidJob(dir, how) {
  const closeWindow = path.join(buildDir, 'tests', 'interop', 'close-window');
  if (how === 'window' && !fs.existsSync(closeWindow)) {
    console.log('skipped closing mid-job: no close-window helper (X11 development files missing)');
    return;
  }
  const folder = path.join(dir, `ended-by-${how}`);
  fs.mkdirSync(folder);
  const settings = { input: path.join(folder, 'large.las'), output: path.join(folder, 'out.copc.laz') };
  largeLas(settings.input, 3000000);
  fs.writeFileSync(settings.output, 'kept');
  const jobPage = `<!doctype html><html><body><script>
const settings = ${JSON.stringify(settings)};
(async () => {
  let told = false;
  await window.zavo.listen('conversion-progress', (e) => {
    if (!told && e.payload.message === 'Writing COPC...' && e.payload.pointsProcessed > 0) {
      told = true;
      fetch('/writing', { method: 'POST', body: JSON.stringify(e.payload) });
    }
  });
  window.zavo.invoke('convert_file', { inputPath: settings.input, outputPath: settings.output, crs: { sourceEpsg: 2992 } });
})();
</script></body></html>`;
  const server = serve({ '/': { type: 'text/html', body: jobPage } });
  const app = spawn(program, [], { env: { ...process.env, HOME: dir, ZAVO_TEST_NAMED_SCRATCH_FILES: '1' },
                                   stdio: ['ignore', 'inherit', 'inherit'] });
  const ended = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  try {
    await server.report('/writing');
    const during = fs.readdirSync(folder).sort();
    assert.ok(during.some((n) => n.endsWith('.tmp.copc.laz')) && during.some((n) => n.endsWith('.tmp.laz')),
      `named scratch files while the job runs: ${during}`);
    if (how === 'window') {
      const win = windowOf('Zavo Desktop');
      assert.ok(win, 'the window is there');
      assert.equal(spawnSyncWithin(xQuery, 'close-window', closeWindow, [win.id]).status, 0);
    } else {
      app.kill('SIGTERM');
    }
    const timeout = new Promise((resolve) => setTimeout(() => resolve(null), 30000));
    const end = await Promise.race([ended, timeout]);
    assert.deepEqual(end, how === 'window' ? { code: 0, signal: null } : { code: null, signal: 'SIGTERM' },
      `the program ends (${how})`);
    assert.deepEqual(fs.readdirSync(folder).sort(), ['large.las', 'out.copc.laz']);
    assert.equal(fs.readFileSync(settings.output, 'utf8'), 'kept');
    console.log(`ok ended by ${how} mid-job: ${during.length - 2} scratch files removed, the earlier output kept`);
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

// Reading a text file line by line as the framework's page API does: read_text_file_lines gives a resource
// id, each read_text_file_lines_next the line's bytes and a 0, or a 1 once done.
const linesSource = `async (z, rid) => {
  const lines = [];
  for (;;) {
    const bytes = await z.invoke('fs|read_text_file_lines_next', { rid });
    if (bytes[bytes.length - 1] === 1) return lines;
    lines.push(new TextDecoder().decode(bytes.subarray(0, bytes.length - 1)));
  }
}`;

const readFilePage = `<!doctype html><html><body><pre id="log"></pre><script>
const fnv1a = ${fnv1aSource};
const readLines = ${linesSource};
const attempt = async (work) => { try { return { ok: await work() }; } catch (e) { return { err: String(e) }; } };
const appData = (path) => ({ path, options: { baseDir: 14 } });
(async () => {
  const z = window.zavo, out = {};
  if (location.search.startsWith('?held=')) {
    // A new document: what the one before held open is gone, and it may open as many again.
    const held = Number(location.search.slice(6));
    out.held = await attempt(() => z.invoke('fs|read_text_file_lines_next', { rid: held }));
    out.fresh = await attempt(async () => {
      for (let i = 0; i < 64; i++) await z.invoke('fs|read_text_file_lines', appData('lines.txt'));
      return 64;
    });
    await fetch('/report-reload', { method: 'POST', body: JSON.stringify(out) });
    return;
  }
  out.small = await attempt(async () => Array.from(await z.invoke('fs|read_file', appData('small.bin'))));
  out.big = await attempt(async () => {
    const started = performance.now();
    const bytes = await z.invoke('fs|read_file', appData('big.bin'));
    const ms = performance.now() - started;
    return { binary: bytes instanceof Uint8Array, length: bytes.length, checksum: fnv1a(bytes), ms };
  });
  out.huge = await attempt(() => z.invoke('fs|read_file', appData('huge.bin')));
  // One piece of bytes comes in the reply itself; one byte more takes the road of pieces.
  out.edges = [];
  for (const name of ['piece.bin', 'piece1.bin', 'empty.bin']) {
    out.edges.push(await attempt(async () => {
      const bytes = await z.invoke('fs|read_file', appData(name));
      return { binary: bytes instanceof Uint8Array, length: bytes.length, buffer: bytes.buffer.byteLength, checksum: fnv1a(bytes) };
    }));
  }
  out.list = await attempt(() => z.invoke('fs|read_dir', appData('odd')));
  out.text = await attempt(async () => new TextDecoder().decode(await z.invoke('fs|read_text_file', appData('text.txt'))));
  out.lines = await attempt(async () => {
    const started = performance.now();
    const lines = await readLines(z, await z.invoke('fs|read_text_file_lines', appData('lines.txt')));
    return { lines, ms: performance.now() - started };
  });
  out.closed = await attempt(async () => {
    const rid = await z.invoke('fs|read_text_file_lines', appData('lines.txt'));
    await z.invoke('fs|read_text_file_lines_next', { rid });
    await z.invoke('resources|close', { rid });
    return await attempt(() => z.invoke('fs|read_text_file_lines_next', { rid }));
  });
  const held = [];
  for (let i = 0; i < 64; i++) held.push(await z.invoke('fs|read_text_file_lines', appData('lines.txt')));
  out.over = await attempt(() => z.invoke('fs|read_text_file_lines', appData('lines.txt')));
  await fetch('/report-fs', { method: 'POST', body: JSON.stringify(out) });
  location.href = '/?held=' + held[0];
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
  const piece = 512 * 1024;  // the bridge's piece of bytes (src/shell/answers.cpp)
  fs.writeFileSync(path.join(data, 'piece.bin'), big.subarray(0, piece));
  fs.writeFileSync(path.join(data, 'piece1.bin'), big.subarray(0, piece + 1));
  fs.writeFileSync(path.join(data, 'empty.bin'), '');
  const huge = fs.openSync(path.join(data, 'huge.bin'), 'w');
  fs.ftruncateSync(huge, 2 ** 31 + 1);  // sparse: no disk space taken
  fs.closeSync(huge);
  fs.writeFileSync(Buffer.concat([Buffer.from(path.join(data, 'odd', 'caf')), Buffer.from([0xe9]), Buffer.from('.las')]), '');
  fs.writeFileSync(path.join(data, 'text.txt'), 'h\u00e9llo\r\n');
  const lines = Array.from({ length: 20000 }, (_, i) => i % 1000 === 0 ? '' : `line ${i} ${'x'.repeat(i % 97)}`);
  fs.writeFileSync(path.join(data, 'lines.txt'), lines.join('\r\n'));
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
    assert.deepEqual(out.edges, [piece, piece + 1, 0].map((length) => ({
      ok: { binary: true, length, buffer: length, checksum: fnv1a(big.subarray(0, length)) } })));
    assert.deepEqual(out.text, { ok: 'h\u00e9llo\r\n' });
    assert.ok(out.lines.ok, JSON.stringify(out.lines));
    assert.deepEqual(out.lines.ok.lines, lines);
    assert.match(out.closed.ok?.err ?? '', /^no resource has the id \d+$/, JSON.stringify(out.closed));
    assert.deepEqual(out.over, { err: 'too many resources open (at most 64): close one with resources|close first' });
    const reload = await server.report('/report-reload');
    assert.match(reload.held.err ?? '', /^no resource has the id \d+$/, JSON.stringify(reload.held));
    assert.deepEqual(reload.fresh, { ok: 64 });
    console.log(`ok read_file: 200 MiB as a Uint8Array in ${(out.big.ok.ms / 1000).toFixed(1)} s; too large refused; odd names ` +
                `listed; ${lines.length} lines one by one in ${(out.lines.ok.ms / 1000).toFixed(1)} s; at most 64 open, ` +
                'gone with the document');
  } finally {
    app.kill('SIGKILL');
    server.close();
  }
}

// The five dialogs in the framework's argument shapes, answered without a person: a key pressed in the
// dialog (Return chooses its default, affirmative button) or the dialog closed as a window manager closes it.
// The answers: the chosen button's text (the page's own label), booleans for ask and confirm, a path, paths
// with multiple, null when cancelled. Argument errors name the argument at fault.
function dialogCases(dir) {
  const out = path.join(dir, 'out.copc.laz'), pick = path.join(dir, 'PICK.LAS');
  return [
    ['messageCustom', 'dialog|message', { message: 'Keep the points?', title: 'zavo-e2e-message', kind: 'warning',
      buttons: { YesNoCancelCustom: ['Keep', 'Drop', 'Wait'] } }, 'Return', { ok: 'Keep' }],
    ['messageClosed', 'dialog|message', { message: 'Closed', title: 'zavo-e2e-closed', buttons: 'OkCancel' }, 'close',
      { ok: 'Cancel' }],
    ['ask', 'dialog|ask', { message: 'Delete?', title: 'zavo-e2e-ask', kind: 'warning', yesButtonLabel: 'Delete',
      noButtonLabel: 'Keep' }, 'Return', { ok: true }],
    ['confirm', 'dialog|confirm', { message: 'Go on?', title: 'zavo-e2e-confirm' }, 'close', { ok: false }],
    ['save', 'dialog|save', { options: { title: 'zavo-e2e-save', defaultPath: out,
      filters: [{ name: 'COPC', extensions: ['copc.laz'] }] } }, 'Return', { ok: out }],
    ['open', 'dialog|open', { options: { title: 'zavo-e2e-open', defaultPath: pick, multiple: true,
      filters: [{ name: 'Point clouds', extensions: ['las', 'laz'] }] } }, 'Return', { ok: [pick] }],
    ['openFolder', 'dialog|open', { options: { title: 'zavo-e2e-folder', directory: true, defaultPath: dir } }, 'close',
      { ok: null }],
    ['badOptions', 'dialog|open', { options: { multiple: 'yes' } }, null,
      { err: 'invalid args `options` for command `dialog|open`: invalid type: string "yes", expected a boolean' }],
    ['badButtons', 'dialog|message', { message: 'm', buttons: 'Maybe' }, null,
      { err: 'invalid args `buttons` for command `dialog|message`: unknown variant `Maybe`, expected one of `Ok`, ' +
             '`OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, `YesNoCancelCustom`' }],
  ];
}

async function waitForWindow(title, ms = 30000) {
  for (const end = Date.now() + ms; Date.now() < end; await new Promise((resolve) => setTimeout(resolve, 200))) {
    const win = windowOf(title);
    if (win && win.mapped) return win;
  }
  throw new Error(`no window ${title} within ${ms} ms`);
}

async function dialogs(dir) {
  const closeWindow = path.join(buildDir, 'tests', 'interop', 'close-window');
  const pressKey = path.join(buildDir, 'tests', 'interop', 'press-key');
  if (!fs.existsSync(closeWindow) || !fs.existsSync(pressKey)) {
    console.log('skipped the dialogs: no close-window or press-key helper (X11 or XTEST development files missing)');
    return;
  }
  const folder = path.join(dir, 'dialogs');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'PICK.LAS'), 'not really LAS');
  const cases = dialogCases(folder);
  const dialogPage = `<!doctype html><html><body><script>
const cases = ${JSON.stringify(cases.map(([name, cmd, args]) => [name, cmd, args]))};
const attempt = async (work) => { try { return { ok: await work() }; } catch (e) { return { err: String(e) }; } };
(async () => {
  const out = {};
  for (const [name, cmd, args] of cases) out[name] = await attempt(() => window.zavo.invoke(cmd, args));
  await fetch('/report-dialogs', { method: 'POST', body: JSON.stringify(out) });
})();
</script></body></html>`;
  const server = serve({ '/': { type: 'text/html', body: dialogPage } });
  // The file chooser keeps its settings; in memory here, where no settings service runs.
  const app = spawn(program, [], { env: { ...process.env, HOME: dir, GSETTINGS_BACKEND: 'memory' },
                                   stdio: ['ignore', 'inherit', 'inherit'] });
  try {
    for (const [name, , args, action] of cases) {
      if (!action) continue;
      const title = args.title ?? args.options.title;
      let win = await waitForWindow(title);
      // A file chooser lists its folder and selects the file some time after it is shown (longer on a busy
      // machine): the key is pressed again while the dialog stays, and a dialog it never answers is closed,
      // so that the page goes on and the answer shows it.
      for (let attempt = 0; win && win.mapped && attempt < 5; attempt++) {
        await new Promise((resolve) => setTimeout(resolve, attempt === 0 && !args.options ? 300 : 1500));
        const helper = action === 'close' ? [closeWindow, [win.id]] : [pressKey, [win.id, action]];
        const run = spawnSyncWithin(xQuery, `${path.basename(helper[0])} for ${name}`, ...helper);
        assert.equal(run.status, 0, `${name}: ${action}`);
        await new Promise((resolve) => setTimeout(resolve, 500));
        win = windowOf(title);
      }
      if (win && win.mapped) spawnSyncWithin(xQuery, `close-window for ${name}`, closeWindow, [win.id]);
    }
    const out = await server.report('/report-dialogs');
    for (const [name, , , , expected] of cases) assert.deepEqual(out[name], expected, name);
    console.log(`ok dialogs: ${cases.length} cases answered by key or by closing, in the framework's shapes`);
  } finally {
    app.kill('SIGKILL');
    server.close();
  }
}

// Every port the system could pick taken, inside a network namespace of our own.
function portTaken() {
  if (spawnSyncWithin(30_000, 'unshare -rn true', 'unshare', ['-rn', 'true']).status !== 0) {
    console.log('skipped: no network namespace available here');
    return;
  }
  // The holder bounds its own run of the program with the same helper; a run it gave up on fails the holder,
  // whose stderr then says so.
  const holder = `
    const net = require('node:net');
    net.createServer().listen(40000, '127.0.0.1', () => net.createServer().listen(40001, '127.0.0.1', async () => {
      const { spawnSyncWithin } = await import(process.argv[2]);
      const r = spawnSyncWithin(30000, 'zavo-desktop-dev with every port taken', process.argv[1], [], { encoding: 'utf8' });
      console.log(JSON.stringify({ status: r.status, stderr: r.stderr }));
      process.exit(0);
    }));`;
  const r = spawnSyncWithin(60_000, 'node holding every port', 'unshare', ['-rn', 'sh', '-c',
    'echo "40000 40001" > /proc/sys/net/ipv4/ip_local_port_range && exec node -e "$0" "$1" "$2"', holder, program,
    new URL('./bounded.mjs', import.meta.url).href], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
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
    await endedMidJob(dir, 'window');
    await endedMidJob(dir, 'SIGTERM');
    await readFileWhole(dir);
    await dialogs(dir);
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
