// What a host's own objects can do to the module: options that change between two reads, throw
// or log their reads; prototypes with setters for the keys of its results; and the process
// exiting with listeners running and drag reads pending.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { loadSim, runNode, testdata } from './helpers.mjs';
import { changing, prototypesPrelude, throwing, traced } from '../../platform/addon_support/test/hostile_objects.mjs';

const addon = loadSim();
const TINT = { red: 1, green: 0.5, blue: 0, alpha: 1 };
const OPTIONS = { x: 10, y: 20, width: 100, height: 50, appearance: 'light', style: 'clear', tintColor: TINT };
// A wrong answer for each key, which a second read would meet.
const WRONG = { x: NaN, y: -1, width: 'wide', height: Infinity, appearance: 'blue', style: 'Clear', tintColor: [1, 1, 1, 1] };
const CHANNELS = ['red', 'green', 'blue', 'alpha'];

// A fresh platform and view; answers the view's handle.
function view() {
  addon.simulate({});
  return addon.makeView({ width: 400, height: 300 });
}

// What the glass of `handle` shows of the options it was made from.
function glassOf(handle) {
  const glass = addon.viewGlass(handle);
  return glass && { frame: glass.frame, style: glass.style, tint: glass.tint, appearance: glass.appearance };
}
const EXPECTED = { frame: { x: 10, y: 230, width: 100, height: 50 }, style: 'clear', tint: [1, 0.5, 0, 1], appearance: 'light' };

test('setWindowGlass reads each option once and works on what it read', () => {
  const rows = [];
  for (const key of Object.keys(OPTIONS)) {
    rows.push({ name: `${key} changes after its first read`, make: (reads) => changing({ ...OPTIONS }, key, [OPTIONS[key], WRONG[key]], reads) });
  }
  for (const channel of CHANNELS) {
    rows.push({
      name: `tintColor.${channel} changes after its first read`,
      make: (reads) => ({ ...OPTIONS, tintColor: changing({ ...TINT }, channel, [TINT[channel], 2], reads) }),
    });
  }
  for (const { name, make } of rows) {
    const handle = view();
    const reads = {};
    assert.equal(addon.setWindowGlass(handle, make(reads)), true, name);
    assert.deepEqual(glassOf(handle), EXPECTED, name);
    assert.deepEqual(Object.values(reads), [1], name);
  }

  // A Proxy sees one read of each key, in the documented order, and nothing else.
  const handle = view();
  const log = [];
  assert.equal(addon.setWindowGlass(handle, traced({ ...OPTIONS, tintColor: traced({ ...TINT }, log) }, log)), true);
  assert.deepEqual(log, [...Object.keys(OPTIONS), ...CHANNELS].map((key) => `get ${key}`));
  assert.deepEqual(glassOf(handle), EXPECTED);
});

test('setWindowGlass: a read that throws ends the call with its error, changing nothing', () => {
  const failure = new Error('host getter failed');
  const isFailure = (e) => e === failure;
  const rows = [
    ...Object.keys(OPTIONS).map((key) => [key, () => throwing({ ...OPTIONS }, key, failure), isFailure]),
    ...CHANNELS.map((channel) => [`tintColor.${channel}`, () => ({ ...OPTIONS, tintColor: throwing({ ...TINT }, channel, failure) }), isFailure]),
    ['a revoked Proxy', () => { const { proxy, revoke } = Proxy.revocable({}, {}); revoke(); return proxy; }, TypeError],
  ];
  for (const [name, make, expected] of rows) {
    const handle = view();
    assert.throws(() => addon.setWindowGlass(handle, make()), expected, name);
    assert.equal(addon.viewGlass(handle), null, name);
  }
});

test("setWindowGlass: a read that closes the view's window leaves the view alone", () => {
  // The host's code ran between the view's check and its use: the view is looked up again.
  const handle = view();
  const options = { ...OPTIONS, x: 0, y: 0, width: 0.5, height: 0.5 };
  Object.defineProperty(options, 'x', { get() { addon.simulate({}); return 0; } });
  assert.equal(addon.setWindowGlass(handle, options), false);
});

test('arguments that only look like strings, numbers, booleans or buffers are refused unread', () => {
  addon.simulate({});
  const log = [];
  const fake = (value) => traced({ toString: () => String(value), valueOf: () => value }, log);
  const missing = (error) => ({ success: false, error });
  const rows = [
    ['sendTextViaKeyboardEvent', [fake('a')], missing('Missing text parameter')],
    ['sendTextViaKeyboardEvent', [new String('a')], missing('Missing text parameter')],
    ['startGlobalShortcutListener', [fake('rapidCaps'), () => {}], missing('Missing input-device global shortcut mode or callback')],
    ['setGlobalShortcutStopPhaseEnabled', [fake(true)], missing('Missing input-device global shortcut stop phase enabled flag')],
    ['startEnterStopListener', [fake(0)], missing('Missing Talmira Enter callback')],
    ['startNetworkCostStateListener', [fake(0)], missing('Missing network cost state callback')],
    ['readDragPasteboardImage', [fake('file:///a.png'), 10], TypeError],
    ['readDragPasteboardImage', ['file:///a.png', fake(10)], TypeError],
    ['setWindowGlass', [traced(Buffer.alloc(8), log), null], TypeError],
  ];
  for (const [name, args, expected] of rows) {
    if (expected === TypeError) {
      assert.throws(() => addon[name](...args), TypeError, name);
    } else {
      assert.deepEqual(addon[name](...args), expected, name);
    }
  }
  assert.deepEqual(log, []);
});

test('a Proxy of a function is a callback: called, never read', async () => {
  addon.simulate({ network: { status: 'satisfied', constrained: true } });
  const log = [];
  let resolve;
  const called = new Promise((r) => { resolve = r; });
  const callback = new Proxy(function callback() {}, {
    ...Object.fromEntries(['get', 'has', 'ownKeys', 'getOwnPropertyDescriptor'].map((trap) => [trap, (t, key) => {
      log.push(`${trap} ${String(key)}`);
      return Reflect[trap](t, key);
    }])),
    apply(t, self, args) { resolve(args); },
  });
  assert.deepEqual(addon.startNetworkCostStateListener(callback), { success: true });
  assert.deepEqual(await called, ['constrained']);
  addon.stopNetworkCostStateListener();
  assert.deepEqual(log, []);
});

test('results are own properties whatever setters the prototypes hold; every promise settles', () => {
  const png = readFileSync(`${testdata}picture.png`);
  const keys = ['success', 'error', 'x', 'y', 'width', 'height', 'bytes', 'mimeType', 'fileName'];
  const child = runNode(prototypesPrelude(keys) + `
const URL = 'file:///Users/me/shot.png';
const png = Buffer.from(${JSON.stringify(png.toString('base64'))}, 'base64');
addon.simulate({});
addon.setFocusedInput({ role: 'AXTextField', selectedRect: [10, 20, 0, 18] });
const deadline = new Promise((resolve) => setTimeout(resolve, 10000, 'unsettled').unref());
(async () => {
  prototypes.armed = true;
  const values = {
    started: addon.startNetworkCostStateListener(() => {}),
    refused: addon.startEnterStopListener(),
    bounds: addon.getFocusedInputBounds(),
    stopped: addon.stopNetworkCostStateListener(),
  };
  addon.setDragPasteboard({ fileUrl: URL, data: { 'public.png': png } });
  const image = await Promise.race([addon.readDragPasteboardImage(URL, 60000), deadline]);
  const none = await addon.readDragPasteboardImage('file:///other.png', 60000);
  prototypes.armed = false;
  const problems = prototypes.check({ ...values, image, none });
  prototypes.write({ hits: prototypes.hits, problems, values, none,
    image: image && { keys: Object.keys(image), same: Buffer.isBuffer(image.bytes) && image.bytes.equals(png), mimeType: image.mimeType, fileName: image.fileName } });
})();
`);
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), {
    hits: [],
    problems: [],
    values: {
      started: { success: true },
      refused: { success: false, error: 'Missing Talmira Enter callback' },
      bounds: { x: 10, y: 20, width: 0, height: 18 },
      stopped: { success: true },
    },
    none: null,
    image: { keys: ['bytes', 'mimeType', 'fileName'], same: true, mimeType: 'image/png', fileName: 'shot.png' },
  });
});

test('the process exits at once with listeners running and drag reads pending', () => {
  // Each read takes 10 s on this pasteboard; the process must not wait for the one in flight,
  // nor for the one queued behind it.
  const child = runNode(`
addon.simulate({});
const URL = 'file:///Users/me/shot.png';
addon.setDragPasteboard({ fileUrl: URL, data: { 'public.png': Buffer.alloc(8) }, readDelayMs: 10000 });
addon.startNetworkCostStateListener(() => {});
addon.startEnterStopListener(() => {});
addon.startGlobalShortcutListener('rapidCaps', () => {});
addon.readDragPasteboardImage(URL, 60000);
addon.readDragPasteboardImage(URL, 60000);
setTimeout(() => { process.stdout.write(String(Date.now())); process.exit(0); }, 100);
`);
  const ended = Date.now();
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
  const took = ended - Number(child.stdout);
  assert.ok(took < 2000, `the process took ${took} ms to end after process.exit`);
});
