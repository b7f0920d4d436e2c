// What a host's own objects can do at the boundary: options that change between two reads,
// throw or log their reads; arguments that only look like strings and numbers; prototypes with
// setters for the keys of the results; and the process exiting with loads and segments running.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { changing, prototypesPrelude, throwing, traced } from '../../platform/addon_support/test/hostile_objects.mjs';
import { Cantrel, loaded, manifest, readAll, runNode, segment } from './helpers.mjs';

// A wrong answer for each option, which a second read would meet.
const WRONG = { text: 42, voice: 'nobody', seed: 'seven', language: 5 };

test('startSegment reads each option once and speaks what it read', async () => {
  const engine = await loaded();
  const options = segment();
  for (const key of Object.keys(WRONG)) {
    const reads = {};
    assert.equal(await engine.startSegment(changing({ ...options }, key, [options[key], WRONG[key]], reads)), true, key);
    assert.deepEqual(reads, { [key]: 1 }, key);
    assert.ok((await readAll(engine)).length > 0, key);
  }
  // A Proxy sees one read of each key, in the documented order, and nothing else.
  const log = [];
  assert.equal(await engine.startSegment(traced({ ...options }, log)), true);
  assert.deepEqual(log, ['get text', 'get voice', 'get seed', 'get language']);
  await readAll(engine);
});

test('startSegment: a read that throws ends the call with its error, and the engine stays free', async () => {
  const engine = await loaded();
  const failure = new Error('host getter failed');
  const rows = [
    ...Object.keys(WRONG).map((key) => [key, throwing(segment(), key, failure), (e) => e === failure]),
    ['a revoked Proxy', (() => { const { proxy, revoke } = Proxy.revocable({}, {}); revoke(); return proxy; })(), TypeError],
  ];
  for (const [name, options, expected] of rows) {
    assert.throws(() => engine.startSegment(options), expected, name);
  }
  // Nothing was taken: the next start goes ahead.
  assert.equal(await engine.startSegment(segment()), true);
  await readAll(engine);
});

test('arguments that only look like strings and numbers are refused unread', () => {
  const engine = new Cantrel();
  const log = [];
  const fake = (value) => traced({ toString: () => String(value), valueOf: () => value }, log);
  const rows = [
    [() => engine.load(fake(manifest()), 'cpu', 1), { code: 'StringExpected', message: /argument 1$/ }],
    [() => engine.load(new String(manifest()), 'cpu', 1), { code: 'StringExpected', message: /argument 1$/ }],
    [() => engine.load(manifest(), fake('cpu'), 1), { code: 'StringExpected', message: /argument 2$/ }],
    [() => engine.load(manifest(), 'cpu', fake(1)), { code: 'NumberExpected', message: /argument 3$/ }],
    [() => engine.startSegment(segment({ text: fake('hello') })), { code: 'StringExpected', message: /StartSegmentOpts\.text$/ }],
    [() => engine.startSegment(segment({ voice: new String('alice') })), { code: 'StringExpected', message: /StartSegmentOpts\.voice$/ }],
    [() => engine.startSegment(segment({ seed: fake(7) })), { code: 'NumberExpected', message: /StartSegmentOpts\.seed$/ }],
    [() => engine.startSegment(segment({ language: fake('en') })), { code: 'StringExpected', message: /StartSegmentOpts\.language$/ }],
    [() => Cantrel.prototype.readNextAudio.call(traced(engine, log)), { code: 'InvalidArg', message: 'Expected `this` to be a Cantrel object' }],
  ];
  for (const [call, expected] of rows) assert.throws(call, expected, String(call));
  assert.deepEqual(log, []);
});

test('results are own properties whatever setters the prototypes hold; every promise settles', () => {
  const keys = ['channels', 'checkpointId', 'defaultVoice', 'sampleRate', 'voices', 'id', 'name',
    'cancelled', 'producedSamples', 'apiVersion', 'bundleSchemaVersions', 'devices', 'engineVersion',
    'sourceRevision', 'tokenizers', 'code'];
  const child = runNode(prototypesPrelude(keys) + `
const { inspectAddon } = require(loaderPath);
// Made before the setters are armed: Node's timers assign an \`id\` of their own.
const deadline = new Promise((resolve) => setTimeout(resolve, 20000, 'unsettled').unref());
const settle = (promise) => Promise.race([promise.then((value) => ({ value }), (error) => ({ error })), deadline]);
(async () => {
  const engine = new Cantrel();
  prototypes.armed = true;
  const out = { inspected: inspectAddon() };
  try { engine.startSegment({}); } catch (error) { out.thrown = error; }
  out.noGeneration = await settle(engine.readNextAudio());
  out.missing = await settle(engine.load(manifestPath + '.missing', 'cpu', 1));
  out.loaded = await settle(engine.load(${JSON.stringify(manifest('full-budget.json'))}, 'cpu', 1));
  out.started = await settle(engine.startSegment(segment));
  out.chunk = await settle(engine.readNextAudio());
  engine.cancel();
  out.completion = await settle(engine.waitForCompletion());
  out.disposed = await settle(engine.dispose());
  prototypes.armed = false;
  const problems = prototypes.check(out);
  const code = (outcome) => outcome.error ? outcome.error.code : outcome;
  prototypes.write({ hits: prototypes.hits, problems, inspected: Object.keys(out.inspected), thrown: out.thrown.code,
    noGeneration: code(out.noGeneration), missing: code(out.missing), loaded: out.loaded.value, started: out.started.value,
    chunk: out.chunk.value instanceof Float32Array, completion: out.completion.value, disposed: out.disposed });
})();
`);
  assert.equal(child.status, 0, child.stderr);
  const out = JSON.parse(child.stdout);
  assert.ok(out.completion.producedSamples > 0);
  assert.deepEqual(out, {
    hits: [],
    problems: [],
    inspected: ['apiVersion', 'bundleSchemaVersions', 'devices', 'engineVersion', 'sourceRevision', 'tokenizers'],
    thrown: 'InvalidArg',
    noGeneration: 'GenericFailure',
    missing: 'GenericFailure',
    loaded: {
      channels: 1, checkpointId: 'tiny-random', defaultVoice: 'alice', sampleRate: 8000,
      voices: [{ id: 'alice', name: 'Alice' }, { id: 'bob', name: 'Bob' }],
    },
    started: true,
    chunk: true,
    completion: { cancelled: true, producedSamples: out.completion.producedSamples },
    disposed: {},
  });
});

test('the process exits at once while loads run and segments run with reads and waits pending', () => {
  // Without a stop at the exit, the loads and segments would run on while the process destroys
  // its static objects (the tensor library's thread pool among them): an abort or a hang, in
  // about half of the rounds.
  const endless = JSON.stringify(manifest('full-budget.json'));
  const speak = `
  for (let i = 0; i < 2; i++) {
    const engine = new Cantrel();
    await engine.load(${endless}, 'cpu', 2);
    await engine.startSegment(segment);
    await engine.readNextAudio();
    for (let j = 0; j < 4; j++) engine.waitForCompletion().catch(() => {});
    engine.readNextAudio().catch(() => {});
    engine.readNextAudio().catch(() => {});
    engines.push(engine);
  }`;
  for (let round = 0; round < 8; round++) {
    const child = runNode(`
const engines = [];
(async () => {${round % 2 ? speak : ''}
  for (let i = 0; i < 6; i++) {
    const engine = new Cantrel();
    engine.load(${endless}, 'cpu', 1 + (i % 4)).catch(() => {});
    engines.push(engine);
  }
  process.stdout.write(String(Date.now()));
  process.exit(0);
})();
`);
    const ended = Date.now();
    assert.equal(child.signal, null, `round ${round}: ${child.stderr}`);
    assert.equal(child.status, 0, `round ${round}: ${child.stderr}`);
    const took = ended - Number(child.stdout);
    assert.ok(took < 2000, `round ${round}: the process took ${took} ms to end after process.exit`);
  }
});
