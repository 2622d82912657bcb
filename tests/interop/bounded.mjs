// Bounds on the waits of a test on another process. On a busy machine a tool that never ends, a line that
// never comes or an answer that is never sent would hold the script until ctest ends it after 600 s, with
// nothing said of what it was waiting for. Here a wait past its bound fails saying what it waited for, and the
// process it gave up on is killed (SIGKILL) so that nothing is left running.
import { execFileSync, spawnSync } from 'node:child_process';

// A wait given up on. A caller that turns a tool's failure into its own message passes this one on as it is.
export class TimedOut extends Error {}

const seconds = (ms) => `${ms / 1000} s`;

// Settles as `promise` does, or fails after `ms` saying it waited for `what`; `giveUp` runs first (it kills the
// process that did not answer).
export function within(promise, ms, what, giveUp = () => {}) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      giveUp();
      reject(new TimedOut(`gave up after ${seconds(ms)} waiting for ${what}`));
    }, ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

const killedAfter = (ms, options) => ({ ...options, timeout: ms, killSignal: 'SIGKILL' });

// execFileSync of a run that may take at most `ms`; `what` names the run ("zavo-convert on x.las").
export function execFileWithin(ms, what, file, args, options = {}) {
  try {
    return execFileSync(file, args, killedAfter(ms, options));
  } catch (e) {
    if (e.code === 'ETIMEDOUT') throw new TimedOut(`${what} did not end within ${seconds(ms)}`);
    throw e;
  }
}

// spawnSync the same way: a run that ends in time gives what spawnSync gives.
export function spawnSyncWithin(ms, what, file, args, options = {}) {
  const r = spawnSync(file, args, killedAfter(ms, options));
  if (r.error?.code === 'ETIMEDOUT') throw new TimedOut(`${what} did not end within ${seconds(ms)}`);
  return r;
}
