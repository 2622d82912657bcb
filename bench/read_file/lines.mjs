// Times calls as a page makes them through the desktop program's bridge, one after another, in milliseconds
// per call: a JSON answer from the UI thread (path|normalize), a JSON answer from the runtime (fs|exists),
// the next line of a text file read line by line (fs|read_text_file_lines_next, bytes) and a small file read
// whole (fs|read_file, bytes). The page runs on http://localhost:3000/ in the development build.
//   xvfb-run -a node bench/read_file/lines.mjs BUILD_DIR [CALLS]     (default 3000 calls of each)
// Wall time on a shared machine is noisy: run it a few times.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [buildDir = 'build', callsArg = '3000'] = process.argv.slice(2);
const calls = Number(callsArg);
const program = path.resolve(buildDir, 'src', 'shell', 'zavo-desktop-dev');

const page = `<!doctype html><html><body><script>
(async () => {
  const z = window.zavo, report = {};
  const appData = (path) => ({ path, options: { baseDir: 14 } });
  const time = async (name, call) => {
    const started = performance.now();
    for (let i = 0; i < ${calls}; i++) await call();
    report[name] = (performance.now() - started) / ${calls};
  };
  try {
    await time('path|normalize (JSON, UI thread)', () => z.invoke('path|normalize', { path: '/a/./b' }));
    await time('fs|exists (JSON, runtime)', () => z.invoke('fs|exists', appData('lines.txt')));
    const rid = await z.invoke('fs|read_text_file_lines', appData('lines.txt'));
    await time('fs|read_text_file_lines_next (bytes, runtime)', () => z.invoke('fs|read_text_file_lines_next', { rid }));
    await time('fs|read_file of 6 bytes (bytes, runtime)', () => z.invoke('fs|read_file', appData('small.txt')));
  } catch (e) {
    report.err = String(e);
  }
  await fetch('/report', { method: 'POST', body: JSON.stringify(report) });
})();
</script></body></html>`;

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zavo-bench-lines-'));
const data = path.join(home, 'data', 'com.zy.zavo-desktop');
fs.mkdirSync(data, { recursive: true });
fs.writeFileSync(path.join(data, 'lines.txt'), Array.from({ length: calls + 1 }, (_, i) => `line ${i}`).join('\n'));
fs.writeFileSync(path.join(data, 'small.txt'), 'line 1');

const app = spawn(program, [], { env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') },
                                 stdio: ['ignore', 'ignore', 'inherit'] });
const server = http.createServer((req, res) => {
  if (req.method !== 'POST') {
    res.setHeader('content-type', 'text/html');
    res.end(page);
    return;
  }
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    res.end();
    const report = JSON.parse(body);
    for (const [name, ms] of Object.entries(report)) console.log(typeof ms === 'number' ? `${ms.toFixed(3)} ms  ${name}` : `${name}: ${ms}`);
    app.kill('SIGKILL');
    server.close();
    fs.rmSync(home, { recursive: true, force: true });
    process.exitCode = report.err ? 1 : 0;
  });
}).listen(3000, '127.0.0.1');
