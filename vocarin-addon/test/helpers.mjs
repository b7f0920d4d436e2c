// Shared by the suites: the add-on, the bundles of testdata/make_bundles.sh, and helpers.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const loaderPath = fileURLToPath(new URL('../index.js', import.meta.url));
export const { AsrEngine } = createRequire(import.meta.url)(loaderPath);

const testdata = (name) => fileURLToPath(new URL(`testdata/${name}`, import.meta.url));
export const parakeetBundle = testdata('parakeet');
export const voxtralBundle = testdata('voxtral');
export const speechWav = readFileSync(testdata('speech.wav'));
export const speechText = 'Hello, world. Hi? Yes! the next speech model.';

// The recording's samples as floats (16-bit PCM after a 44-byte header).
export function speechSamples() {
  const pcm = new Int16Array(speechWav.buffer.slice(speechWav.byteOffset + 44,
                                                      speechWav.byteOffset + speechWav.length));
  return Float32Array.from(pcm, (v) => v / 32768);
}

// A copy of the Parakeet bundle, in a folder of its own, whose program holds call `call` of
// `method` (counted from 1 per load; the load's warm-up makes call 1, so 2 is the first
// transcription's) before it runs, until `release()`. A progress report 0 therefore comes while
// the transcription cannot end: what JavaScript does before releasing it happens during the run.
// `remove()` releases and deletes the folder.
export function heldBundle({ method = 'preprocessor', call = 2 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vocarin-held-'));
  for (const name of ['et_model_config.json', 'tokenizer.model']) {
    copyFileSync(join(parakeetBundle, name), join(dir, name));
  }
  const [magic, body] = readFileSync(join(parakeetBundle, 'model.pte'), 'utf8').split(/\n(.*)/s);
  const program = JSON.parse(body);
  const releaseFile = join(dir, 'release');
  program.faults = [{ method, call, hold_until: releaseFile }];
  writeFileSync(join(dir, 'model.pte'), `${magic}\n${JSON.stringify(program)}\n`);
  const release = () => writeFileSync(releaseFile, '');
  return { path: dir, release, remove: () => { release(); rmSync(dir, { recursive: true }); } };
}

export function loadedEngine(bundle = parakeetBundle) {
  const engine = new AsrEngine();
  const result = engine.load({ model_path: bundle });
  if (result.code !== 0) throw new Error(`load failed: ${result.message}`);
  return engine;
}

// Transcribes and collects every segment and progress report; waits one turn of the event
// loop after the promise, since the last deliveries may follow it.
export async function transcribeAll(engine, audio) {
  const segments = [];
  const progress = [];
  const value = await engine.transcribe(audio, {}, (s) => segments.push(s),
                                        (p) => progress.push(p.progress));
  await new Promise((resolve) => setTimeout(resolve, 20));
  return { ...value, segments, progress };
}

// Runs `source` (CommonJS; `loaderPath` and the bundle paths are in scope) in a child node with
// this process's environment (the sanitizer runtime included) and answers its exit and output.
export function runNode(source, { args = [] } = {}) {
  const prelude = `const loaderPath = ${JSON.stringify(loaderPath)};\n` +
    `const parakeetBundle = ${JSON.stringify(parakeetBundle)};\n` +
    `const { AsrEngine } = require(loaderPath);\n`;
  const child = spawnSync(process.execPath, [...args, '-e', prelude + source], {
    encoding: 'utf8',
    env: process.env,
    timeout: 60_000,
  });
  return { status: child.status, signal: child.signal, stdout: child.stdout, stderr: child.stderr };
}
