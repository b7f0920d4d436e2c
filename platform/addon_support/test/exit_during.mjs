// process.exit on the main thread while an add-on's work is under way, for the add-ons' tests
// that the process then ends at once instead of waiting for that work.
import { spawnSync } from 'node:child_process';

// Runs `source` (CommonJS) in a child node with this process's environment (the sanitizer
// runtime included). The source calls `started()` once its work is under way (from the work's
// first callback, say): the child then calls process.exit(0) at once. Answers the child's
// status, signal and standard error, and `exitMs`, how long the child took to end after that
// call (NaN when it never called it).
export function exitDuring(source, { timeout = 60_000 } = {}) {
  const child = spawnSync(process.execPath, ['-e', `
    let exiting = false;
    function started() {
      if (exiting) return;
      exiting = true;
      process.stdout.write('\\nexit called at ' + Date.now());
      process.exit(0);
    }
    ${source}
  `], { encoding: 'utf8', env: process.env, timeout });
  const called = Number(child.stdout.match(/exit called at (\d+)$/)?.[1]);
  return { status: child.status, signal: child.signal, stderr: child.stderr, exitMs: Date.now() - called };
}
