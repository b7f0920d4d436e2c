// Environments: a worker's listeners and reads end with it, the main thread's carry on (run
// under AddressSanitizer by the asan preset).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { runNode } from './helpers.mjs';

function assertCleanExit(child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error|LeakSanitizer/);
}

test('a worker terminated with listeners and a read pending leaves the main thread\'s listener running', () => {
  const child = runNode(`
const { Worker } = require('node:worker_threads');
addon.simulate({});
addon.setDragPasteboard({ fileUrl: 'file:///a.png', data: { 'public.png': Buffer.from('x') }, readDelayMs: 300 });
let costs = 0;
addon.startNetworkCostStateListener((state) => { costs += 1; });
const worker = new Worker(\`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(simPath)});
  addon.startEnterStopListener(() => {});
  addon.readDragPasteboardImage('file:///a.png', 60000);
  setInterval(() => {}, 1000);
  parentPort.postMessage('ready');\`, { eval: true });
worker.once('message', async () => {
  await worker.terminate();
  addon.setNetworkPath({ status: 'satisfied', expensive: true });
  const deadline = Date.now() + 5000;
  while (costs < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  setTimeout(() => {
    if (costs !== 2) throw new Error('main listener got ' + costs);
    // The worker's Enter listener went with it: a Return reaches no callback of the gone
    // environment (nothing is queued on its released thread-safe function).
    if (addon.injectKeyEvent('keyDown', { keyCode: 36 }) !== true) throw new Error('swallowed');
    addon.stopNetworkCostStateListener();
    console.log('ok');
  }, 50);
});
`);
  assertCleanExit(child);
  assert.match(child.stdout, /ok/);
});

test('process exit with listeners running and a read pending', () => {
  const child = runNode(`
addon.simulate({});
addon.startNetworkCostStateListener(() => {});
addon.startGlobalShortcutListener('rapidCaps', () => {});
addon.setDragPasteboard({ fileUrl: 'file:///a.png', data: { 'public.png': Buffer.from('x') }, readDelayMs: 200 });
addon.readDragPasteboardImage('file:///a.png', 60000);
setTimeout(() => process.exit(0), 20);
`);
  assertCleanExit(child);
});
