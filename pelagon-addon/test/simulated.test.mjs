// The module's functions over the simulated platform: argument checks, results, and listener
// events reaching JavaScript.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { calls, loadSim, runNode, tick } from './helpers.mjs';

const addon = loadSim();

test('argument failures come back as result objects, touching no running listener', async () => {
  addon.simulate({});
  const enter = calls(1);
  assert.deepEqual(addon.startEnterStopListener(enter.callback), { success: true });
  const cases = [
    ['startEnterStopListener', [], 'Missing Talmira Enter callback'],
    ['startEnterStopListener', ['not a function'], 'Missing Talmira Enter callback'],
    ['sendTextViaKeyboardEvent', [], 'Missing text parameter'],
    ['sendTextViaKeyboardEvent', [42], 'Missing text parameter'],
    ['startGlobalShortcutListener', ['rapidCaps'], 'Missing input-device global shortcut mode or callback'],
    ['startGlobalShortcutListener', [() => {}, 'rapidCaps'], 'Missing input-device global shortcut mode or callback'],
    ['startGlobalShortcutListener', ['RapidCaps', () => {}], 'Unsupported input-device global shortcut mode'],
    ['startGlobalShortcutListener', ['rapidcaps', () => {}], 'Unsupported input-device global shortcut mode'],
    ['setGlobalShortcutStopPhaseEnabled', [1], 'Missing input-device global shortcut stop phase enabled flag'],
    ['setGlobalShortcutStopPhaseEnabled', [], 'Missing input-device global shortcut stop phase enabled flag'],
    ['startNetworkCostStateListener', [null], 'Missing network cost state callback'],
  ];
  for (const [name, args, error] of cases) {
    assert.deepEqual(addon[name](...args), { success: false, error }, `${name}(${args})`);
  }
  assert.throws(() => addon.setWindowGlass(Buffer.alloc(8)), { name: 'TypeError', message: 'Expected a native window handle and glass options or null' });
  assert.throws(() => addon.readDragPasteboardImage('x'), { name: 'TypeError', message: 'Expected the dropped URL and a timeout in milliseconds' });
  // The Enter listener started first is still there.
  assert.equal(addon.injectKeyEvent('keyDown', { keyCode: 36 }), true);
  const [{ self, args }] = await enter.done;
  assert.equal(self, globalThis);
  assert.deepEqual(args, []);
  for (const stop of ['stopEnterStopListener', 'stopGlobalShortcutListener', 'stopNetworkCostStateListener']) {
    assert.deepEqual(addon[stop](), { success: true });
    assert.deepEqual(addon[stop](), { success: true });
  }
});

test('trust, focused-input bounds and typing', () => {
  addon.simulate({ trusted: false, promptGrants: true });
  assert.equal(addon.isAccessibilityTrusted(), false);
  assert.equal(addon.promptAccessibilityTrust(), true);
  addon.setFocusedInput({ role: 'AXTextField', selectedRect: [10, 20, 0, 18] });
  assert.deepEqual(Object.entries(addon.getFocusedInputBounds()), [['x', 10], ['y', 20], ['width', 0], ['height', 18]]);
  assert.equal(addon.getChangedFocusedInputBounds(), null);
  addon.setFocusedInput(null);
  assert.equal(addon.getFocusedInputBounds(), null);

  assert.deepEqual(addon.sendTextViaKeyboardEvent('A\u00e9'), { success: true });
  assert.deepEqual(addon.postedKeyEvents().map((e) => [e.keyCode, e.down, e.flags, e.text]), [
    [56, true, 0x20002, ''], [0, true, 0x20002, 'A'], [0, false, 0x20002, 'A'], [56, false, 0, ''],
    [0, true, 0, '\u00e9'], [0, false, 0, '\u00e9'],
  ]);
});

test('shortcut phases reach the callback; a second start replaces the first', async () => {
  addon.simulate({});
  const first = calls(1);
  assert.deepEqual(addon.startGlobalShortcutListener('doubleRightShift', first.callback), { success: true });
  const second = calls(2);
  assert.deepEqual(addon.startGlobalShortcutListener('doubleRightShiftStartSingleRightShiftStop', second.callback), { success: true });
  const press = () => addon.injectKeyEvent('flagsChanged', { keyCode: 60, flags: 0x20004 });
  assert.equal(press(), true);
  assert.equal(press(), false);
  assert.deepEqual(addon.setGlobalShortcutStopPhaseEnabled(true), { success: true });
  assert.equal(press(), false);
  const seen = await second.done;
  assert.deepEqual(seen.map((c) => c.args), [['start'], ['stop']]);
  assert.equal(seen[0].self, globalThis);
  await tick();
  assert.equal(first.seen.length, 0);
  // A mode that fails the check leaves the running listener as it is.
  assert.deepEqual(addon.startGlobalShortcutListener('nope', () => {}).success, false);
  addon.advanceClock(5000);
  assert.equal(press(), false);
  assert.deepEqual(addon.stopGlobalShortcutListener(), { success: true });
  assert.equal(press(), true);
});

test('network cost states arrive from the listener queue; the snapshot waits at most 500 ms', async () => {
  addon.simulate({ network: { status: 'satisfied', expensive: true } });
  assert.equal(addon.getNetworkCostState(), 'metered');
  const seen = calls(3);
  assert.deepEqual(addon.startNetworkCostStateListener(seen.callback), { success: true });
  await tick();
  addon.setNetworkPath({ status: 'satisfied', expensive: true });
  addon.setNetworkPath({ status: 'satisfied', constrained: true, expensive: true });
  addon.setNetworkPath({ status: 'unsatisfied' });
  assert.deepEqual((await seen.done).map((c) => c.args), [['metered'], ['constrained'], ['unknown']]);
  assert.deepEqual(addon.stopNetworkCostStateListener(), { success: true });
  addon.simulate({ networkAnswers: false });
  const start = Date.now();
  assert.equal(addon.getNetworkCostState(), 'unknown');
  assert.ok(Date.now() - start >= 490);
});

test('a callback that throws does not end the process and the next event still arrives', () => {
  const child = runNode(`
let count = 0;
process.on('uncaughtException', (error) => { console.log('caught ' + error.message); });
addon.simulate({});
addon.startGlobalShortcutListener('leftCommandOption', () => {
  count += 1;
  if (count === 1) throw new Error('first');
  console.log('second arrived');
  addon.stopGlobalShortcutListener();
});
const press = () => {
  addon.injectKeyEvent('flagsChanged', { keyCode: 58, flags: 0x100008 | 0x80020 });
  addon.injectKeyEvent('flagsChanged', { keyCode: 58, flags: 0x100008 });
};
press();
setTimeout(press, 50);
`);
  assert.equal(child.status, 0, child.stderr);
  assert.match(child.stdout, /second arrived/);
  // The exception is left pending for the host, which reports it its own way: as uncaught, or
  // (without --force-node-api-uncaught-exceptions-policy) with its Node-API warning.
  assert.match(child.stdout + child.stderr, /caught first|DEP0168/);
});
