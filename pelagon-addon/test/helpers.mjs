// Shared by the suites: the release and simulated builds, and a way to run a snippet against
// the simulated build in a fresh node.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const buildDir = process.env.LOCAL_BUILD_DIR ?? fileURLToPath(new URL('../../build/default', import.meta.url));
export const simPath = join(buildDir, 'pelagon-addon', 'libpelagon_bindings_sim.node');
export const releasePath = join(buildDir, 'pelagon-addon', 'libpelagon_bindings.node');
export const testdata = fileURLToPath(new URL('../testdata/', import.meta.url));

const require = createRequire(import.meta.url);
export const loadSim = () => require(simPath);
export const loadRelease = () => require(releasePath);

export const FUNCTIONS = [
  'setWindowGlass', 'readDragPasteboardImage', 'isAccessibilityTrusted',
  'promptAccessibilityTrust', 'getFocusedInputBounds', 'getChangedFocusedInputBounds',
  'startEnterStopListener', 'stopEnterStopListener', 'sendTextViaKeyboardEvent',
  'startGlobalShortcutListener', 'setGlobalShortcutStopPhaseEnabled',
  'startNetworkCostStateListener', 'stopNetworkCostStateListener', 'getNetworkCostState',
  'stopGlobalShortcutListener',
];

// Runs `source` (CommonJS; `addon` is the simulated build, loaded on the main thread, and
// `simPath` its path) in a child node and answers its exit and output. `args` go to node
// before the script; `env` is added to this process's environment.
export function runNode(source, { args = [], env = {} } = {}) {
  if (!existsSync(simPath)) throw new Error(`${simPath} is not built`);
  const prelude = `const simPath = ${JSON.stringify(simPath)};\nconst addon = require(simPath);\n`;
  const child = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    encoding: 'utf8', env: { ...process.env, ...env }, timeout: 60_000,
  });
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr };
}

// The next `count` calls of a listener callback, with their `this` and arguments.
export function calls(count) {
  const seen = [];
  let resolve;
  const done = new Promise((r) => { resolve = r; });
  const callback = function (...args) {
    seen.push({ self: this, args });
    if (seen.length === count) resolve(seen);
  };
  return { callback, seen, done };
}

export const tick = (ms = 20) => new Promise((r) => setTimeout(r, ms));
