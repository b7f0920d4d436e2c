// Bundles whose voice or weight files break a bound or the safetensors format: each load is
// refused with the exact message, naming the file and what is wrong, within a loose time and
// memory bound, and the engine disposes and a fresh one loads and speaks afterwards. A task that
// fails inside (an injected out-of-memory) fails alone: dispose resolves and a new load speaks.
import assert from 'node:assert/strict';
import { readFileSync, realpathSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { test } from 'node:test';

import { Cantrel, bundleDir, manifest, readAll, segment, settle, testingAddonPath } from './helpers.mjs';
import { base } from './testdata/make_bundles.mjs';

// A safetensors file of `header` (an object, or its JSON text as given) and `data`.
function safetensors(header, data) {
  const text = Buffer.from(typeof header === 'string' ? header : JSON.stringify(header));
  const size = Buffer.alloc(8);
  size.writeBigUInt64LE(BigInt(text.length));
  return Buffer.concat([size, text, data]);
}

// The header entries of F32 tensors { name: shape }, laid out one after the other, and the byte
// count of their data.
function f32Layout(shapes) {
  const header = {};
  let offset = 0;
  for (const [name, shape] of Object.entries(shapes)) {
    const bytes = shape.reduce((n, d) => n * d, 4);
    header[name] = { dtype: 'F32', shape, data_offsets: [offset, offset + bytes] };
    offset += bytes;
  }
  return { header, bytes: offset };
}

// F32 tensors { name: shape } with zero data, as a voice file.
function f32File(shapes) {
  const { header, bytes } = f32Layout(shapes);
  return safetensors(header, Buffer.alloc(bytes));
}

const emb = (offsets) => ({ dtype: 'F32', shape: [3, 32], data_offsets: offsets });

// Writes `file` into the bundle as `name` and a manifest whose second voice (or weights) names
// it; answers the manifest and the file's path as the load reports it.
function variant(name, file, { weights = false } = {}) {
  writeFileSync(join(bundleDir, name), file);
  const m = base();
  if (weights) m.weights = name;
  else m.voices[1].path = name;
  writeFileSync(manifest(`${name}.json`), JSON.stringify(m, null, 1) + '\n');
  return { path: manifest(`${name}.json`), file: realpathSync(join(bundleDir, name)) };
}

// The bundle's weights: their header text, its entries, and their data.
function bundleWeights() {
  const file = readFileSync(join(bundleDir, 'tiny.safetensors'));
  const n = Number(file.readBigUInt64LE(0));
  const text = file.subarray(8, 8 + n).toString('utf8');
  return { text, entries: JSON.parse(text), data: file.subarray(8 + n) };
}

const maxRssMiB = () => process.resourceUsage().maxRSS / 1024;

// A fresh engine loads the good bundle and speaks a segment.
async function speaks() {
  const engine = new Cantrel();
  await engine.load(manifest(), 'cpu', 2);
  assert.equal(await engine.startSegment(segment()), true);
  assert.ok((await readAll(engine)).length > 0);
  await engine.dispose();
}

test('hostile voice and weight files are refused at load, naming the file; the engine loads after', async () => {
  const tooLong = (tensor, frames) => (file) =>
    `voice tensor \`${tensor}\` in voice file ${file} has ${frames} frames, more than the 4096 a voice prompt may hold`;
  const invalid = (what) => (file) => `${file}: invalid safetensors file: ${what}`;
  const weights = bundleWeights();
  const tensors = Object.entries(weights.entries).filter(([key]) => key !== '__metadata__');
  const [first, firstEntry] = tensors[0];
  const [last, lastEntry] = tensors.reduce((a, b) => (b[1].data_offsets[1] > a[1].data_offsets[1] ? b : a));
  const end = lastEntry.data_offsets[1];
  const cases = [
    // [name, file, message of the file's path, options]
    ['voice-200000-frames.safetensors', f32File({ emb: [200000, 32] }), tooLong('emb', 200000)],
    ['voice-4097-frames.safetensors', f32File({ emb: [1, 4097, 32] }), tooLong('emb', 4097)],
    ['latents-4097-frames.safetensors', f32File({ speaker_wavs: [16, 4097] }), tooLong('speaker_wavs', 4097)],
    ['voice-overlap.safetensors',
      safetensors({ emb: emb([0, 384]), x: { dtype: 'F32', shape: [2, 32], data_offsets: [256, 512] } }, Buffer.alloc(512)),
      invalid("tensor 'x' data [256, 512) overlaps tensor 'emb' data [0, 384)")],
    ['voice-key-twice.safetensors',
      safetensors(`{"emb":${JSON.stringify(emb([0, 384]))},"emb":${JSON.stringify(emb([0, 384]))}}`, Buffer.alloc(384)),
      invalid("tensor 'emb' is given twice")],
    ['voice-trailing-bytes.safetensors', safetensors({ emb: emb([0, 384]) }, Buffer.alloc(388)),
      invalid("data bytes [384, 388) after tensor 'emb' belong to no tensor")],
    ['voice-gap.safetensors',
      safetensors({ emb: emb([0, 384]), x: { dtype: 'F32', shape: [1], data_offsets: [388, 392] } }, Buffer.alloc(392)),
      invalid("data bytes [384, 388) before tensor 'x' belong to no tensor")],
    ['weights-trailing-bytes.safetensors', safetensors(weights.text, Buffer.concat([weights.data, Buffer.alloc(8)])),
      invalid(`data bytes [${end}, ${end + 8}) after tensor '${last}' belong to no tensor`), { weights: true }],
    ['weights-key-twice.safetensors',
      safetensors(weights.text.replace(/}\s*$/, `,${JSON.stringify(first)}:${JSON.stringify(firstEntry)}}`), weights.data),
      invalid(`tensor '${first}' is given twice`), { weights: true }],
  ];
  const rssBefore = maxRssMiB();
  for (const [name, file, message, options] of cases) {
    const { path, file: where } = variant(name, file, options);
    const engine = new Cantrel();
    const started = Date.now();
    const { value, error } = await settle(engine.load(path, 'cpu', 2));
    assert.equal(value, undefined, `${name} loaded`);
    assert.equal(error?.message, message(where), name);
    assert.equal(error?.code, 'GenericFailure', name);
    assert.ok(Date.now() - started < 30_000, `${name} took ${Date.now() - started} ms`);
    // A failed load leaves the engine fresh.
    assert.equal((await engine.load(manifest(), 'cpu', 2)).sampleRate, 8000, name);
    await engine.dispose();
  }
  assert.ok(maxRssMiB() - rssBefore < 512, `the loads grew the process by ${maxRssMiB() - rssBefore} MiB`);
  await speaks();
});

test('a task that fails inside fails alone: dispose resolves, and a new load speaks', async () => {
  const { Cantrel: Testing, failNextTaskForTesting } = createRequire(import.meta.url)(testingAddonPath);
  const panicked = 'blocking task panicked: std::bad_alloc';

  // A segment start that runs out of memory with the synthesiser locked.
  const engine = new Testing();
  await engine.load(manifest(), 'cpu', 2);
  failNextTaskForTesting(engine);
  const { error } = await settle(engine.startSegment(segment()));
  assert.equal(error?.message, panicked);
  assert.equal(await engine.startSegment(segment()), true);  // the same engine speaks on
  assert.ok((await readAll(engine)).length > 0);
  assert.equal(await engine.dispose(), undefined);

  // A load that runs out of memory leaves the engine fresh: the next load on it works.
  const fresh = new Testing();
  failNextTaskForTesting(fresh);
  const { error: loadError } = await settle(fresh.load(manifest(), 'cpu', 2));
  assert.equal(loadError?.message, panicked);
  assert.equal((await fresh.load(manifest(), 'cpu', 2)).sampleRate, 8000);
  assert.equal(await fresh.startSegment(segment()), true);
  assert.ok((await readAll(fresh)).length > 0);
  assert.equal(await fresh.dispose(), undefined);

  await speaks();
});
