// Shared by the suites: the add-on, a fresh set of bundles (testdata/make_bundles.mjs) and a
// child node for cases that must see a crash, a hang or an exit.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeBundles } from './testdata/make_bundles.mjs';

const require = createRequire(import.meta.url);
export const loaderPath = fileURLToPath(new URL('../index.js', import.meta.url));
export const { Cantrel, inspectAddon } = require(loaderPath);

// The test build, which adds `jsonToJsForTesting`.
export const testingAddonPath = resolve(
  process.env.LOCAL_BUILD_DIR ?? fileURLToPath(new URL('../../build/default', import.meta.url)),
  'cantrel-addon', 'cantrel_testing.node');

const scratch = mkdtempSync(join(tmpdir(), 'cantrel-test-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
export const bundleDir = makeBundles(scratch);
export const manifest = (name = 'manifest.json') => join(bundleDir, name);

export const sentence = 'The quiet fox sees a tree. It sits and rests.';
export const segment = (extra = {}) => ({ text: sentence, voice: 'alice', seed: 7, language: 'en', ...extra });

// Loads into a fresh object that stays reachable until the load settles: a collected object
// cancels what it was doing.
export async function loadFresh(name = 'manifest.json', device = 'cpu', threads = 2) {
  const engine = new Cantrel();
  try {
    return await engine.load(manifest(name), device, threads);
  } finally {
    engine.cancel.length;  // keeps `engine` alive across the await
  }
}

export async function loaded(name = 'manifest.json') {
  const engine = new Cantrel();
  await engine.load(manifest(name), 'cpu', 2);
  return engine;
}

// Reads the current segment to its end; answers the chunks.
export async function readAll(engine) {
  const chunks = [];
  for (let chunk; (chunk = await engine.readNextAudio()) !== null;) chunks.push(chunk);
  return chunks;
}

// Settles to { value } or { error } without throwing.
export const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

// Runs `source` (CommonJS; `Cantrel`, `loaderPath`, `manifestPath` and `segment` in scope) in a
// child node with this process's environment (the sanitizer runtime included).
export function runNode(source, { args = [], timeout = 60_000 } = {}) {
  const prelude = `const loaderPath = ${JSON.stringify(loaderPath)};\n` +
    `const manifestPath = ${JSON.stringify(manifest())};\n` +
    `const segment = ${JSON.stringify(segment())};\n` +
    `const { Cantrel } = require(loaderPath);\n`;
  const child = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    encoding: 'utf8', env: process.env, timeout,
  });
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr };
}
