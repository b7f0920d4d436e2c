// The release build on this machine: exactly the fifteen functions over the Linux layer, where
// the process is never trusted for Accessibility and no view of a window is ever found.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { FUNCTIONS, loadRelease } from './helpers.mjs';

const addon = loadRelease();

test('exports exactly the fifteen functions, in order, each named after its property', () => {
  assert.deepEqual(Object.keys(addon), FUNCTIONS);
  for (const name of FUNCTIONS) {
    assert.equal(typeof addon[name], 'function');
    assert.equal(addon[name].name, name);
  }
});

test('without Accessibility trust the input operations refuse and find nothing', () => {
  const denied = { success: false, error: 'Accessibility permission is not granted.' };
  assert.equal(addon.isAccessibilityTrusted(), false);
  assert.equal(addon.promptAccessibilityTrust(), false);
  assert.equal(addon.getFocusedInputBounds(), null);
  assert.equal(addon.getChangedFocusedInputBounds(), null);
  assert.deepEqual(addon.sendTextViaKeyboardEvent('hello'), denied);
  assert.deepEqual(addon.startEnterStopListener(() => {}), denied);
  assert.deepEqual(addon.startGlobalShortcutListener('rapidCaps', () => {}), denied);
  assert.deepEqual(addon.stopGlobalShortcutListener(), { success: true });
});

test('a forged window handle is looked up, never followed', () => {
  for (const bytes of [[0, 0, 0, 0, 0, 0, 0, 0], [1, 2, 3, 4, 5, 6, 7, 8], [255, 255, 255, 255, 255, 255, 255, 255]]) {
    assert.equal(addon.setWindowGlass(Buffer.from(bytes), { x: 0, y: 0, width: 1, height: 1, appearance: 'dark', style: 'regular' }), false);
  }
});

test('the network cost state answers from this machine', async () => {
  assert.match(addon.getNetworkCostState(), /^(unrestricted|unknown)$/);
  const state = await new Promise((resolve) => {
    assert.deepEqual(addon.startNetworkCostStateListener(resolve), { success: true });
  });
  assert.match(state, /^(unrestricted|unknown)$/);
  assert.deepEqual(addon.stopNetworkCostStateListener(), { success: true });
  assert.equal(await addon.readDragPasteboardImage('file:///x.png', 50), null);
});
