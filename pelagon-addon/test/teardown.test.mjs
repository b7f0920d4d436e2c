// Environments ending with deliveries in flight, throwing listener callbacks, and listeners
// changed from a worker while the main thread's deliver (run under AddressSanitizer by the
// asan preset).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { seededRandomSource } from '../../platform/addon_support/test/worker_rounds.mjs';
import { runNode } from './helpers.mjs';

function assertCleanExit(child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  assert.doesNotMatch(child.stderr, /AddressSanitizer|runtime error|LeakSanitizer|terminate called/);
}

// A small seeded generator, so that a failing round can be run again.
const random = seededRandomSource;

test('workers terminated or exiting at many moments with reads and listener events in flight', () => {
  const child = runNode(`${random}
const { Worker } = require('node:worker_threads');
addon.simulate({});
addon.setDragPasteboard({ fileUrl: 'file:///a.png', data: { 'public.png': Buffer.from('x') } });
let toggles = 0;
addon.startGlobalShortcutListener('anyCommandOption', () => { toggles += 1; });
const rounds = 16;
let presses = 0;
let flips = 0;
// The path changes all the time, so the worker's network listener always has events queued.
const flipper = setInterval(() => {
  addon.setNetworkPath({ status: 'satisfied', expensive: (++flips % 2) === 0 });
}, 1);
function round(i) {
  if (i === rounds) return finish();
  const exits = random() < 0.4;
  const delay = Math.floor(random() * 30);
  const worker = new Worker(\`
    const { parentPort } = require('node:worker_threads');
    const addon = require(\${JSON.stringify(simPath)});
    // Reads settle at once (timeout 0) or race their read; each settles into the next.
    const read = (timeout) => addon.readDragPasteboardImage('file:///a.png', timeout)
      .then(() => read(timeout));
    read(0); read(1); read(5);
    let events = 0;
    addon.startNetworkCostStateListener(() => { events += 1; });
    addon.startEnterStopListener(() => {});
    if (\${exits}) setTimeout(() => process.exit(0), \${delay});
    parentPort.postMessage('ready');\`, { eval: true });
  worker.on('error', (error) => { throw error; });
  worker.once('message', () => {
    if (!exits) setTimeout(() => worker.terminate(), delay);
  });
  worker.on('exit', () => {
    // The main thread's listener is untouched by the worker's end.
    addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0x100008 | 0x80020 });
    addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0 });
    presses += 1;
    setImmediate(() => round(i + 1));
  });
}
function finish() {
  clearInterval(flipper);
  // Deliveries still queued arrive first: on a loaded machine that can take a while.
  const until = Date.now() + 5000;
  (function check() {
    if (toggles !== presses && Date.now() < until) return setTimeout(check, 10);
    if (toggles !== presses) throw new Error(toggles + ' toggles for ' + presses + ' presses');
    // The workers' Enter listeners went with them: only the main thread's tap is left.
    if (addon.liveTaps() !== 1) throw new Error(addon.liveTaps() + ' taps left');
    addon.stopGlobalShortcutListener();
    console.log('rounds ' + rounds);
  })();
}
round(0);
`);
  assertCleanExit(child);
  assert.match(child.stdout, /rounds 16/);
});

test('listener callbacks that throw reach the host each time, and leak nothing', () => {
  // Under AddressSanitizer its allocator's own growth is as large as the leak looked for: the
  // bound is checked in the other builds, the deliveries and their memory accesses in all.
  const sanitized = /libasan|libclang_rt\.asan/.test(process.env.LD_PRELOAD ?? '');
  const child = runNode(`
addon.simulate({});
let thrown = 0;
let calls = 0;
process.on('uncaughtException', (error) => {
  if (error.message !== 'listener failed ' + calls) throw error;
  thrown += 1;
});
addon.startGlobalShortcutListener('anyCommandOption', () => {
  calls += 1;
  throw new Error('listener failed ' + calls);
});
const press = () => {
  addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0x100008 | 0x80020 });
  addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0 });
};
let target = 0;
async function deliver(count) {
  target += count;
  for (let i = 0; i < count; i += 1000) {
    for (let j = 0; j < 1000; j++) press();
    await new Promise((resolve) => setImmediate(resolve));
  }
  while (thrown < target) await new Promise((resolve) => setTimeout(resolve, 5));
}
// Resident memory outside the JavaScript heap, where a native leak shows.
const rss = () => {
  global.gc();
  const usage = process.memoryUsage();
  return usage.rss - usage.heapTotal;
};
(async () => {
  await deliver(20000);  // warm up: code, heap and allocator caches
  // Three thirds of 102,000: memory kept per delivery grows each of them, while the heap's and
  // the allocator's own growth (or a collection's release) comes in steps, in one third at most.
  const growths = [];
  let last = rss();
  for (let third = 0; third < 3; third++) {
    await deliver(34000);
    const now = rss();
    growths.push(now - last);
    last = now;
  }
  const growth = growths.sort((a, b) => a - b)[1];  // the median
  addon.stopGlobalShortcutListener();
  // A queued call kept after its callback threw costs about 50 bytes: 1.7 MB per third.
  if (${!sanitized} && growth > 900 * 1024) throw new Error('resident memory grew by ' + growths.join(', ') + ' bytes');
  console.log('thrown ' + thrown);
})();
`, {
    // A young generation of fixed size, touched in the warm-up, and one allocator arena: else
    // the heap's newly committed pages (about 8 MB at a time, counted in heapTotal before they
    // are resident) and another thread's arena step the measure past the bound on a loaded
    // machine.
    args: ['--expose-gc', '--min-semi-space-size=2', '--max-semi-space-size=2'],
    env: { MALLOC_ARENA_MAX: '1' },
  });
  assertCleanExit(child);
  assert.match(child.stdout, /thrown 122000/);
});

test("a worker starts and stops listeners while the main thread's listener delivers", () => {
  const child = runNode(`
const { Worker } = require('node:worker_threads');
addon.simulate({});
let toggles = 0;
addon.startGlobalShortcutListener('anyCommandOption', () => { toggles += 1; });
const worker = new Worker(\`
  const { parentPort } = require('node:worker_threads');
  const addon = require(\${JSON.stringify(simPath)});
  parentPort.postMessage('go');
  const end = Date.now() + 1500;
  let cycles = 0;
  while (Date.now() < end) {
    addon.startEnterStopListener(() => {});
    addon.startNetworkCostStateListener(() => {});
    addon.stopEnterStopListener();
    addon.stopNetworkCostStateListener();
    cycles += 1;
  }
  parentPort.postMessage(cycles);\`, { eval: true });
let presses = 0;
let running = true;
worker.on('message', (message) => { if (message !== 'go') running = false; });
worker.on('exit', () => {
  // Deliveries still queued arrive first: on a loaded machine that can take a while.
  const until = Date.now() + 5000;
  (function check() {
    if (toggles !== presses && Date.now() < until) return setTimeout(check, 10);
    if (toggles !== presses) throw new Error(toggles + ' toggles for ' + presses + ' presses');
    addon.stopGlobalShortcutListener();
    console.log('presses ' + (presses > 0));
  })();
});
(function press() {
  for (let i = 0; i < 100; i++) {
    // Each press also goes past the worker's Enter tap, which comes and goes meanwhile.
    addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0x100008 | 0x80020 });
    addon.injectKeyEvent('flagsChanged', { keyCode: 55, flags: 0 });
    addon.injectKeyEvent('keyDown', { keyCode: 36 });
    presses += 1;
  }
  if (running) setImmediate(press);
})();
`);
  assertCleanExit(child);
  assert.match(child.stdout, /presses true/);
});
