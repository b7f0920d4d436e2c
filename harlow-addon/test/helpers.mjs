// Shared by the suites: both builds of the add-on, stand-in model files, the introspection
// query, and a way to run a snippet in a fresh node.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
export const llamaPath = fileURLToPath(new URL('../index.js', import.meta.url));
export const mlxPath = fileURLToPath(new URL('../mlx_velder.js', import.meta.url));
export const llama = require(llamaPath);  // harlow.node, engine type 1
export const mlx = require(mlxPath);      // harlow_mlx_velder.node, engine type 2

export const scratch = mkdtempSync(join(tmpdir(), 'harlow-test-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

// Writes a stand-in model file and answers its path.
export function model(name, fields) {
  const path = join(scratch, `${name}.json`);
  writeFileSync(path, JSON.stringify({ harlow_standin_model: 1, ...fields }));
  return path;
}

export const mainModel = model('main', { kind: 'main', family: 'tiny', reply: 'Hello world',
  metadata: { 'general.name': 'tiny' } });
export const draftModel = model('draft', { kind: 'draft', family: 'tiny' });
export const otherDraft = model('other-draft', { kind: 'draft', family: 'other' });
export const visionModel = model('vision', { kind: 'vision' });
export const embeddingModel = model('embedding', { kind: 'embedding', dim: 64 });

// The last record of `name` that the engine received, parsed.
export function last(harlow, name) {
  const text = harlow.queryModelMetadata(`standin.last.${name}`);
  return text === null ? null : JSON.parse(text);
}

// A Harlow of the llama build with the main model loaded.
export function loaded(options = {}) {
  const harlow = new llama.Harlow(1);
  const result = harlow.loadModelWithConfig(mainModel, options, () => {});
  if (result.code !== 0) throw new Error(result.message);
  return harlow;
}

// Runs `source` (CommonJS; `Harlow` of the llama build and the fixture paths are in scope) in
// a child node with this process's environment and answers its exit and output.
export function runNode(source, { timeout = 30_000 } = {}) {
  const prelude = `'use strict';\nconst { Harlow } = require(${JSON.stringify(llamaPath)});\n` +
    `const mainModel = ${JSON.stringify(mainModel)};\n` +
    `const llamaPath = ${JSON.stringify(llamaPath)};\n` +
    // Prints `settled` once it holds `count` entries (under the sanitizer on a loaded machine
    // that can take seconds), or as it stands 20 s on, then stops `timer`.
    `function printWhenSettled(settled, count, timer) {\n` +
    `  const deadline = Date.now() + 20000;\n` +
    `  (function report() {\n` +
    `    if (settled.length < count && Date.now() < deadline) return setTimeout(report, 10);\n` +
    `    clearInterval(timer);\n` +
    `    console.log(JSON.stringify(settled));\n` +
    `  })();\n` +
    `}\n`;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', prelude + source], {
    encoding: 'utf8', env: process.env, timeout,
  });
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr };
}

export function assertCleanExit(assert, child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error|LeakSanitizer/);
}
