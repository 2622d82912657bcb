// Times fs|read_file in the desktop program as a page calls it, and measures the peak memory of the program
// and of the web engine's processes. For each size, a file of that many MiB in the application's data folder
// is read whole by a page on http://localhost:3000/ (the development build's address); the page checks the
// length and a checksum against the file's and reports the time the call took.
//   xvfb-run -a node bench/read_file/read_file.mjs BUILD_DIR [MiB...]     (default 50 200)
// Peak memory is each process's VmHWM just before it is stopped: "program" is zavo-desktop-dev itself,
// "web" the largest of its WebKit child processes (the page's web process). CPU time (user + system, from
// the program's start, page load included) is steadier than the call's wall time on a busy machine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [buildDir = 'build', ...sizeArgs] = process.argv.slice(2);
const sizes = sizeArgs.length ? sizeArgs.map(Number) : [50, 200];
const program = path.resolve(buildDir, 'src', 'shell', 'zavo-desktop-dev');

// Same checksum on both sides: a 32-bit FNV-1a over every 4,099th byte, plus the length.
const sampleStep = 4099;
const checksumSource = `(bytes) => {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i += ${sampleStep}) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
  return h;
}`;
const checksum = eval(checksumSource);

const page = `<!doctype html><html><body><pre id="log"></pre><script>
const checksum = ${checksumSource};
(async () => {
  const started = performance.now();
  let report;
  try {
    const answer = await window.zavo.invoke('fs|read_file', { path: 'big.bin', options: { baseDir: 14 } });
    const ms = performance.now() - started;
    const bytes = answer instanceof Uint8Array ? answer : Uint8Array.from(answer);
    report = { ms, binary: answer instanceof Uint8Array, length: bytes.length, checksum: checksum(bytes) };
  } catch (e) {
    report = { err: String(e), ms: performance.now() - started };
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
})();
</script></body></html>`;

function kib(pid, field) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const match = new RegExp(`${field}:\\s+(\\d+) kB`).exec(status);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// User plus system CPU seconds of a process so far.
function cpuSeconds(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;
  } catch {
    return 0;
  }
}

function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) found.push(Number(entry), ...childrenOf(Number(entry)));
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

async function measure(mib) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-read-bench-'));
  const dataDir = path.join(home, 'data', 'com.zy.zavo-desktop');
  fs.mkdirSync(dataDir, { recursive: true });
  const bytes = Buffer.alloc(mib * 1024 * 1024);
  for (let i = 0, x = 12345; i < bytes.length; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    bytes[i] = x >>> 24;
  }
  fs.writeFileSync(path.join(dataDir, 'big.bin'), bytes);
  const expected = { length: bytes.length, checksum: checksum(bytes) };

  let resolveReport;
  const reported = new Promise((resolve) => { resolveReport = resolve; });
  const handler = (req, res) => {
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.end('ok'); resolveReport(JSON.parse(body)); });
      return;
    }
    res.setHeader('content-type', 'text/html');
    res.end(page);
  };
  const servers = ['127.0.0.1', '::1'].map((host) => http.createServer(handler).listen(3000, host));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
                XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache') };
  const app = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve({ code, signal })));
  const timeout = new Promise((resolve) => setTimeout(() => resolve({ timeout: true }), 300000));
  const outcome = await Promise.race([reported.then((r) => ({ report: r })), exited.then((e) => ({ exit: e })), timeout]);
  const programPeak = kib(app.pid, 'VmHWM');
  const programCpu = cpuSeconds(app.pid);
  const children = childrenOf(app.pid);
  const web = children.reduce((best, pid) => (kib(pid, 'VmHWM') > kib(best, 'VmHWM') ? pid : best), children[0]);
  const webPeak = web ? kib(web, 'VmHWM') : 0;
  const webCpu = web ? cpuSeconds(web) : 0;
  app.kill('SIGKILL');
  await exited;
  servers.forEach((s) => s.close());
  fs.rmSync(home, { recursive: true, force: true });

  const mb = (k) => `${(k / 1024).toFixed(0)} MiB`;
  const cpu = `CPU program ${programCpu.toFixed(2)} s, web process ${webCpu.toFixed(2)} s (from start)`;
  if (outcome.report && !outcome.report.err) {
    const r = outcome.report;
    const intact = r.length === expected.length && r.checksum === expected.checksum;
    console.log(`${mib} MiB: ${(r.ms / 1000).toFixed(2)} s, ${r.binary ? 'Uint8Array' : 'array of numbers'}, ` +
                `${intact ? 'intact' : 'CORRUPT'}; peak memory program ${mb(programPeak)}, web process ${mb(webPeak)}; ${cpu}`);
  } else if (outcome.report) {
    console.log(`${mib} MiB: refused after ${(outcome.report.ms / 1000).toFixed(2)} s: ${outcome.report.err}; ` +
                `peak memory program ${mb(programPeak)}, web process ${mb(webPeak)}`);
  } else if (outcome.exit) {
    console.log(`${mib} MiB: the program ended (exit ${outcome.exit.code}, signal ${outcome.exit.signal})`);
  } else {
    console.log(`${mib} MiB: no answer within 300 s; peak memory program ${mb(programPeak)}, web process ${mb(webPeak)}`);
  }
}

if (!process.env.DISPLAY) {
  console.error('needs a display: run under xvfb-run -a');
  process.exit(2);
}
for (const mib of sizes) await measure(mib);
process.exit(0);
