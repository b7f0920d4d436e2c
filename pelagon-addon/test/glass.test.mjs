// setWindowGlass over simulated views.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { loadSim } from './helpers.mjs';

const addon = loadSim();
const OPTIONS = { x: 10, y: 10, width: 100, height: 50, appearance: 'dark', style: 'regular', tintColor: null };

test('checks arguments, handle size, then options in order, throwing before anything changes', () => {
  addon.simulate({});
  const view = addon.makeView({ width: 400, height: 400 });
  const cases = [
    [[], 'TypeError', 'Expected a native window handle and glass options or null'],
    [[view], 'TypeError', 'Expected a native window handle and glass options or null'],
    [[view, 'options'], 'TypeError', 'Expected a native window handle and glass options or null'],
    [[Buffer.alloc(4), OPTIONS], 'TypeError', 'Invalid native window handle size'],
    [[view, { ...OPTIONS, x: undefined }], 'TypeError', 'Glass bounds must be finite numbers'],
    [[view, { ...OPTIONS, height: Infinity, appearance: 'blue' }], 'TypeError', 'Glass bounds must be finite numbers'],
    [[view, { ...OPTIONS, appearance: 'blue', style: 'odd' }], 'TypeError', 'Glass appearance must be dark or light'],
    [[view, { ...OPTIONS, style: 'Clear' }], 'TypeError', 'Glass style must be regular or clear'],
    [[view, { ...OPTIONS, tintColor: [1, 0, 0, 1] }], 'TypeError', 'Glass tintColor must be an RGBA object or null'],
    [[view, { ...OPTIONS, tintColor: { red: 1, green: 0, blue: 0, alpha: 1.5 } }], 'TypeError', 'Glass tintColor channels must be finite numbers in [0, 1]'],
    [[view, { ...OPTIONS, tintColor: { red: 1, green: 0, blue: 0 } }], 'TypeError', 'Glass tintColor channels must be finite numbers in [0, 1]'],
  ];
  for (const [args, name, message] of cases) {
    assert.throws(() => addon.setWindowGlass(...args), { name, message }, message);
  }
  assert.equal(addon.viewGlass(view), null);
  // A function counts as an options object.
  const fn = Object.assign(() => {}, OPTIONS);
  assert.equal(addon.setWindowGlass(view, fn), true);
});

test('places the glass at the bottom with the frame for flipped and non-flipped views', () => {
  addon.simulate({});
  const plain = addon.makeView({ width: 500, height: 400, subviews: 2 });
  const flipped = addon.makeView({ width: 500, height: 400, flipped: true });
  const options = { ...OPTIONS, y: 10, height: 50, tintColor: { red: 1, green: 0.5, blue: 0, alpha: 1 } };
  assert.equal(addon.setWindowGlass(plain, options), true);
  assert.equal(addon.setWindowGlass(flipped, options), true);
  const glass = addon.viewGlass(plain);
  assert.deepEqual(glass.frame, { x: 10, y: 340, width: 100, height: 50 });
  assert.equal(glass.index, 0);
  assert.equal(glass.subviewCount, 3);
  assert.equal(glass.cornerRadius, 25);
  assert.deepEqual(glass.tint, [1, 0.5, 0, 1]);
  assert.equal(glass.appearance, 'dark');
  assert.equal(addon.viewGlass(flipped).frame.y, 10);

  // A second call updates the same glass view in place.
  assert.equal(addon.setWindowGlass(plain, { ...options, style: 'clear', appearance: 'light', width: 200, tintColor: null }), true);
  const updated = addon.viewGlass(plain);
  assert.equal(updated.glassViews, 2);
  assert.equal(updated.subviewCount, 3);
  assert.equal(updated.style, 'clear');
  assert.equal(updated.appearance, 'light');
  assert.equal(updated.tint, null);
  assert.equal(updated.frame.width, 200);
  // A missing tint is set again each time; an equal one is not.
  assert.equal(addon.setWindowGlass(plain, { ...options, tintColor: null }), true);
  assert.equal(addon.viewGlass(plain).tintSets, 3);
});

test('removal: null options, display settings, a rectangle outside; an old system changes nothing', () => {
  addon.simulate({});
  const view = addon.makeView({ width: 300, height: 200 });
  const edge = { ...OPTIONS, x: 201, width: 100 };  // right edge 301: one point over
  assert.equal(addon.setWindowGlass(view, edge), true);
  assert.equal(addon.setWindowGlass(view, { ...edge, x: 201.5 }), false);
  assert.equal(addon.viewGlass(view), null);

  assert.equal(addon.setWindowGlass(view, OPTIONS), true);
  addon.setDisplay({ osVersion: [15, 6, 0] });
  assert.equal(addon.setWindowGlass(view, { ...OPTIONS, width: 5 }), false);
  assert.equal(addon.viewGlass(view).frame.width, 100);
  addon.setDisplay({ reduceTransparency: true, osVersion: [26, 0, 0] });
  assert.equal(addon.setWindowGlass(view, OPTIONS), false);
  assert.equal(addon.viewGlass(view), null);
  addon.setDisplay({ increaseContrast: true });
  assert.equal(addon.setWindowGlass(view, OPTIONS), false);
  addon.setDisplay({});
  assert.equal(addon.setWindowGlass(view, OPTIONS), true);
  assert.equal(addon.setWindowGlass(view, null), false);
  assert.equal(addon.setWindowGlass(view, null), false);
  assert.equal(addon.viewGlass(view), null);

  // A view without a window, and handles that are no view of ours, change nothing.
  const windowless = addon.makeView({ width: 300, height: 200, window: false });
  assert.equal(addon.setWindowGlass(windowless, OPTIONS), false);
  assert.equal(addon.setWindowGlass(Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]), OPTIONS), false);
  assert.equal(addon.setWindowGlass(Buffer.alloc(8), OPTIONS), false);
});

test('refuses to run off the main thread', async () => {
  const { Worker } = await import('node:worker_threads');
  const { simPath } = await import('./helpers.mjs');
  const message = await new Promise((resolve, reject) => {
    const worker = new Worker(`
      const { parentPort } = require('node:worker_threads');
      const addon = require(${JSON.stringify(simPath)});
      try { addon.setWindowGlass(Buffer.alloc(8), null); parentPort.postMessage('no throw'); }
      catch (e) { parentPort.postMessage(e.constructor.name + ': ' + e.message); }`, { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  assert.equal(message, 'Error: Window glass must be called on the AppKit main thread');
});
