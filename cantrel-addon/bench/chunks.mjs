// Figures, over segments of the tiny checkpoint's bundle that run their whole frame budget
// (about a thousand 16-sample chunks each; the model's steps cost little, so delivery shows):
//   microseconds per chunk read through readNextAudio (a promise per chunk, the body on the
//     blocking pool, the chunk copied into a Float32Array on the JavaScript thread);
//   microseconds per chunk read natively from the same kind of segment (the same text and
//     seed), the engine's read called in a loop on one thread, as a native host would;
//   the ratio of the two. The best of several rounds each;
//   the round trip of one read that resolves at once (the segment has ended: a promise, a
//     pool task and a settlement on this thread) against node's own cross-thread round trip,
//     a worker thread echoing postMessage.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Worker } from 'node:worker_threads';

import { makeBundles } from '../test/testdata/make_bundles.mjs';

const addon = createRequire(import.meta.url)(
  join(process.env.LOCAL_BUILD_DIR, 'cantrel-addon', 'cantrel_testing.node'));
const scratch = mkdtempSync(join(tmpdir(), 'cantrel-bench-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
const manifest = join(makeBundles(scratch), 'full-budget.json');

const engine = new addon.Cantrel();
await engine.load(manifest, 'cpu', 1);
const options = { text: 'The quiet fox sees a tree. It sits and rests.', voice: 'alice', seed: 3, language: null };

async function throughPromises() {
  await engine.startSegment(options);
  const start = process.hrtime.bigint();
  let chunks = 0;
  while ((await engine.readNextAudio()) !== null) chunks++;
  const ns = Number(process.hrtime.bigint() - start);
  await engine.waitForCompletion();
  return { chunks, ns };
}

async function natively() {
  await engine.startSegment(options);
  const start = process.hrtime.bigint();
  const chunks = addon.readSegmentNativelyForTesting(engine);
  const ns = Number(process.hrtime.bigint() - start);
  await engine.waitForCompletion();
  return { chunks, ns };
}

const best = { ours: Infinity, native: Infinity };
let chunks = 0;
for (let round = 0; round < 7; round++) {
  const ours = await throughPromises();
  const native = await natively();
  chunks = ours.chunks;
  best.ours = Math.min(best.ours, ours.ns / ours.chunks);
  best.native = Math.min(best.native, native.ns / native.chunks);
}
console.log(`readNextAudio: ${(best.ours / 1000).toFixed(2)} us per chunk (${chunks} chunks a segment)`);
console.log(`native read of the same segment: ${(best.native / 1000).toFixed(2)} us per chunk`);
console.log(`ratio readNextAudio / native: ${(best.ours / best.native).toFixed(2)}`);

// The segment above has ended: every read resolves null at once.
const calls = 20000;
let readNs = Infinity;
for (let round = 0; round < 5; round++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) await engine.readNextAudio();
  readNs = Math.min(readNs, Number(process.hrtime.bigint() - start) / calls);
}
const worker = new Worker('require("node:worker_threads").parentPort.on("message", (m) => require("node:worker_threads").parentPort.postMessage(m));', { eval: true });
const echo = () => new Promise((resolve) => { worker.once('message', resolve); worker.postMessage(0); });
let echoNs = Infinity;
for (let round = 0; round < 5; round++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) await echo();
  echoNs = Math.min(echoNs, Number(process.hrtime.bigint() - start) / calls);
}
await worker.terminate();
console.log(`readNextAudio round trip (ended segment): ${(readNs / 1000).toFixed(2)} us`);
console.log(`worker postMessage echo: ${(echoNs / 1000).toFixed(2)} us`);
console.log(`ratio readNextAudio / postMessage echo: ${(readNs / echoNs).toFixed(2)}`);
await engine.dispose();
