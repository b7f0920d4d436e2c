// Starting the network cost listener over and over keeps no memory per start, in the release
// build and over the simulated network: each start releases the monitor and queue it replaces.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';

import { releasePath, simPath } from './helpers.mjs';

const sanitized = /libasan|libclang_rt\.asan/.test(process.env.LD_PRELOAD ?? '');

// Resident memory outside the JavaScript heap over three runs of `starts` listener starts, after
// a warm-up; answers the growth of each run. Starts are made in batches with a turn of the event
// loop between them, where Node frees the released listeners' functions.
function growths(path, starts, warmUp) {
  const child = spawnSync(process.execPath, [
    // A young generation of fixed size and one allocator arena, as in the teardown suite: the
    // heap's newly committed pages and another thread's arena would step the measure.
    '--expose-gc', '--min-semi-space-size=2', '--max-semi-space-size=2', '-e', `
const addon = require(${JSON.stringify(path)});
if (addon.simulate) addon.simulate({});
const rss = () => {
  global.gc();
  const usage = process.memoryUsage();
  return usage.rss - usage.heapTotal;
};
async function start(count) {
  for (let i = 0; i < count; i += 1000) {
    for (let j = 0; j < 1000; j++) addon.startNetworkCostStateListener(() => {});
    await new Promise((resolve) => setImmediate(resolve));
  }
}
(async () => {
  await start(${warmUp});
  const growths = [];
  let last = rss();
  for (let run = 0; run < 3; run++) {
    await start(${starts});
    const now = rss();
    growths.push(now - last);
    last = now;
  }
  addon.stopNetworkCostStateListener();
  process.stdout.write(JSON.stringify(growths));
})();
`], {
    encoding: 'utf8',
    env: { ...process.env, MALLOC_ARENA_MAX: '1' },
    timeout: 100_000,
  });
  assert.equal(child.status, 0, child.stderr);
  return JSON.parse(child.stdout);
}

test('a listener started 45,000 times keeps no memory per start', () => {
  // The sanitizer's allocator holds freed memory back: there a few starts only have to run.
  const [starts, warmUp] = sanitized ? [1000, 1000] : [15000, 10000];
  for (const [name, path] of [['simulated', simPath], ['release', releasePath]]) {
    // What each start kept, in bytes: the median run, so that one step of the heap or of the
    // allocator (or a collection's release) does not decide it. A monitor and its queue's label
    // kept per start cost about 250 bytes.
    const perStart = growths(path, starts, warmUp).sort((a, b) => a - b)[1] / starts;
    if (!sanitized) assert.ok(perStart < 64, `${name}: ${perStart.toFixed(1)} bytes per start`);
  }
});
