// Loading the add-on in worker threads: each environment gets its own class, and process exit
// after the workers are gone touches nothing they owned (run under AddressSanitizer by the asan
// preset).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { runNode } from './helpers.mjs';

const WORKER = `
const { Worker } = require('node:worker_threads');
function inWorker() {
  return new Promise((resolve, reject) => {
    const worker = new Worker(
      'const { parentPort } = require("node:worker_threads");' +
      'const { ZemloCore } = require(' + JSON.stringify(loaderPath) + ');' +
      'parentPort.postMessage([ZemloCore.getMachinePhysicalRAM(), ZemloCore.getDeviceType(),' +
      '  ZemloCore.surveyHardware().cpuSurveyResult.result.code]);',
      { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
}
`;

function assertCleanExit(child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error|LeakSanitizer/);
}

test('loaded in workers after the main thread, then process exit', () => {
  const child = runNode(WORKER + `
(async () => {
  const expected = ZemloCore.getMachinePhysicalRAM();
  for (let i = 0; i < 3; i++) {
    const [ram, type, code] = await inWorker();
    if (ram !== expected || typeof type !== 'string' || code !== 'Success') throw new Error('worker ' + i);
  }
  console.log('ok');
})();`);
  assertCleanExit(child);
  assert.equal(child.stdout, 'ok\n');
});

test('loaded first in a worker that ends before the process exits', () => {
  const child = runNode(WORKER + `
inWorker().then(([ram]) => { if (!(ram > 0)) throw new Error('ram'); console.log('ok'); });`,
  { load: false });
  assertCleanExit(child);
  assert.equal(child.stdout, 'ok\n');
});

test('two workers at once, and a worker terminated while busy', () => {
  const child = runNode(WORKER + `
(async () => {
  await Promise.all([inWorker(), inWorker()]);
  const busy = new Worker(
    'const { ZemloCore } = require(' + JSON.stringify(loaderPath) + ');' +
    'for (;;) ZemloCore.getAvailableRAM();', { eval: true });
  await new Promise((r) => setTimeout(r, 200));
  await busy.terminate();
  console.log('ok');
})();`);
  assertCleanExit(child);
  assert.equal(child.stdout, 'ok\n');
});
