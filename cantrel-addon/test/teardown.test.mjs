// Teardown with deliveries in flight: worker threads terminated at many moments, and worker
// threads ending themselves with process.exit, while loads, audio reads and waits are pending
// on two engines. Each case runs in a child node, so that an abort or a hang is seen as one;
// every round must leave the process alive.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { seededRounds, workerRoundsProgram } from '../../platform/addon_support/test/worker_rounds.mjs';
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

test('workers terminated or exiting at many moments while loads, reads and waits are pending', () => {
  const plan = seededRounds(8103, 8, 80);
  const child = runNode(workerRoundsProgram(plan, WORKER_BODY,
    `{ loaderPath, manifest: manifestPath, endless: ${JSON.stringify(manifest('full-budget.json'))}, segment }`));
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, `rounds ${plan.length}\n`, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error/);
});
