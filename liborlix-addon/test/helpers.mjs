// Shared by the suites: the add-on, and a way to run a snippet against it in a fresh node.
import { spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const loaderPath = fileURLToPath(new URL('../index.js', import.meta.url));
export const { ZemloCore } = createRequire(import.meta.url)(loaderPath);

// Runs `source` (CommonJS; `loaderPath` is in scope, and `ZemloCore` loaded on the main thread
// unless `load` is false) in a child node with this process's environment (the sanitizer
// runtime included) and answers its exit and output.
export function runNode(source, { args = [], load = true } = {}) {
  const prelude = `const loaderPath = ${JSON.stringify(loaderPath)};\n` +
    (load ? 'const { ZemloCore } = require(loaderPath);\n' : '');
  const child = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    encoding: 'utf8',
    env: process.env,
    timeout: 60_000,
  });
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr };
}
