// Teardown with deliveries in flight: worker threads terminated at many moments, and worker
// threads ending themselves with process.exit, while loads, audio reads and waits are pending
// on two engines. Each case runs in a child node, so that an abort or a hang is seen as one;
// every round must leave the process alive.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { manifest, runNode } from './helpers.mjs';

// What each worker runs: one engine loading, another speaking a segment that never ends on its
// own, read chunk by chunk while many waits are pending on it.
const WORKER_BODY = `
  const { parentPort, workerData } = require('node:worker_threads');
  const { Cantrel } = require(workerData.loaderPath);
  const loading = new Cantrel();
  const speaking = new Cantrel();
  if (workerData.exitAfter >= 0) setTimeout(() => process.exit(3), workerData.exitAfter);
  parentPort.postMessage('started');
  loading.load(workerData.manifest, 'cpu', 1).catch(() => {});
  (async () => {
    await speaking.load(workerData.endless, 'cpu', 1);
    await speaking.startSegment(workerData.segment);
    for (let i = 0; i < 16; i++) speaking.waitForCompletion().catch(() => {});
    for (;;) {
      if ((await speaking.readNextAudio()) === null) break;
    }
  })().catch(() => {});
`;

// Rounds of [how the worker ends, delay in ms], drawn from a fixed seed.
function rounds(seed, n) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = Math.imul(s ^ (s >>> 15), 1 | s);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return Array.from({ length: n }, (_, i) => [i % 3 === 2 ? 'exit' : 'terminate', Math.floor(next() * 80)]);
}

test('workers terminated or exiting at many moments while loads, reads and waits are pending', () => {
  const plan = rounds(8103, 30);
  const child = runNode(`
    const { Worker } = require('node:worker_threads');
    const plan = ${JSON.stringify(plan)};
    const body = ${JSON.stringify(WORKER_BODY)};
    const data = { loaderPath, manifest: manifestPath, endless: ${JSON.stringify(manifest('full-budget.json'))}, segment };
    function round([how, delay], i) {
      return new Promise((resolve, reject) => {
        const worker = new Worker(body, { eval: true,
          workerData: { ...data, exitAfter: how === 'exit' ? delay : -1 } });
        worker.on('message', () => {
          if (how === 'terminate') setTimeout(() => worker.terminate(), delay);
        });
        worker.on('error', reject);
        worker.on('exit', (code) => {
          // A terminated worker reports 1; one that exited, its own code.
          if (code !== (how === 'exit' ? 3 : 1)) reject(new Error('round ' + i + ' exit ' + code));
          else resolve();
        });
      });
    }
    (async () => {
      let done = 0;
      // Two workers at a time: one environment ends while another delivers.
      for (let i = 0; i < plan.length; i += 2) {
        await Promise.all([round(plan[i], i), round(plan[i + 1], i + 1)]);
        done += 2;
      }
      console.log('rounds', done);
    })().catch((e) => { console.error(e); process.exit(9); });
  `);
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, `rounds ${plan.length}\n`, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error/);
});
