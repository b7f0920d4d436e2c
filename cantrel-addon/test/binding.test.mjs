// The JavaScript surface: the class and its methods, argument conversion, the receiver check,
// result conversion and inspectAddon.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { inspect } from 'node:util';
import { describe, test } from 'node:test';

import { Cantrel, inspectAddon, loadFresh, manifest, segment, testingAddonPath } from './helpers.mjs';

const require = createRequire(import.meta.url);
const methods = ['load', 'startSegment', 'readNextAudio', 'waitForCompletion', 'cancel', 'dispose'];

describe('class Cantrel', () => {
  test('methods are writable, enumerable, configurable functions on the prototype', () => {
    assert.equal(Cantrel.name, 'Cantrel');
    for (const name of methods) {
      const d = Object.getOwnPropertyDescriptor(Cantrel.prototype, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
    }
    assert.deepEqual(Object.keys(Cantrel.prototype).sort(), [...methods].sort());
    assert.throws(() => Cantrel(), TypeError);
  });

  test('a `this` that is not a Cantrel is refused, whatever it is', async () => {
    // Another add-on's wrapped object must not be read as ours.
    const { Harlow } = require('../../harlow-addon/index.js');
    const strangers = [{}, Object.create(Cantrel.prototype), new Harlow(1), null, 7];
    const refused = { message: 'Expected `this` to be a Cantrel object', code: 'InvalidArg' };
    for (const stranger of strangers) {
      for (const name of methods) {
        assert.throws(() => Cantrel.prototype[name].call(stranger, segment()), refused, `${name} on ${stranger}`);
      }
    }
  });

  test('a subclass instance is a Cantrel', async () => {
    class Voice extends Cantrel {}
    const voice = new Voice();
    assert.equal((await voice.load(manifest(), 'cpu', 1)).sampleRate, 8000);
    assert.ok(voice instanceof Cantrel);
  });
});

describe('argument conversion', () => {
  test('startSegment options: missing, wrong type, in the order text, voice, seed, language', async () => {
    const engine = new Cantrel();
    const invalid = (key) => ({ message: `Missing field \`${key}\``, code: 'InvalidArg' });
    const cases = [
      // [options, expected error]
      [{}, invalid('text')],
      [{ text: undefined, voice: 1 }, invalid('text')],
      [{ text: 'a' }, invalid('voice')],
      [{ text: 'a', voice: 'alice' }, invalid('seed')],
      [{ text: 'a', voice: 'alice', seed: 1 }, invalid('language')],
      [{ text: 'a', voice: 'alice', seed: 1, language: undefined }, invalid('language')],
      [{ text: 5, voice: 5 }, { message: /^Expected a string, received a number on StartSegmentOpts\.text$/, code: 'StringExpected' }],
      [{ text: 'a', voice: null }, { message: /on StartSegmentOpts\.voice$/, code: 'StringExpected' }],
      [{ text: 'a', voice: 'alice', seed: '1' }, { message: /^Expected a number, received a string on StartSegmentOpts\.seed$/, code: 'NumberExpected' }],
      [{ text: 'a', voice: 'alice', seed: 1n }, { message: /received a bigint on StartSegmentOpts\.seed$/, code: 'NumberExpected' }],
      [{ text: 'a', voice: 'alice', seed: 1, language: 3 }, { message: /on StartSegmentOpts\.language$/, code: 'StringExpected' }],
      [{ text: 'a', voice: 'alice', seed: 1, language: 'none' },
        { message: 'unsupported language code: none; expected en, fr, de, es, pt, or none to skip normalization', code: 'GenericFailure' }],
      [{ text: 'a', voice: 'alice', seed: 1, language: ' xx ' },
        { message: 'unsupported language code:  xx ; expected en, fr, de, es, pt, or none to skip normalization' }],
      [undefined, { code: 'ObjectExpected' }],
      // Conversion comes before the model check: valid options reach it, and this unloaded
      // engine refuses them there, as a rejection.
      [{ text: 'a', voice: 'alice', seed: 1, language: null }, null],
      [{ text: 'a', voice: 'alice', seed: 2 ** 32 + 1, language: ' De ' }, null],
    ];
    for (const [options, expected] of cases) {
      if (expected === null) {
        let started;
        assert.doesNotThrow(() => { started = engine.startSegment(options); }, inspect(options));
        await assert.rejects(started, { message: 'Model is not loaded', code: 'GenericFailure' }, inspect(options));
        continue;
      }
      assert.throws(() => engine.startSegment(options), expected, inspect(options));
    }
  });

  test('load arguments: strings and a number', () => {
    const engine = new Cantrel();
    assert.throws(() => engine.load(), { code: 'StringExpected', message: /argument 1$/ });
    assert.throws(() => engine.load(manifest(), 1), { code: 'StringExpected', message: /argument 2$/ });
    assert.throws(() => engine.load(manifest(), 'cpu', '2'), { code: 'NumberExpected', message: /argument 3$/ });
  });

  test('numbers convert as unsigned 32-bit integers', async () => {
    // 2^32 + 2 wraps to 2; 2.9 truncates to 2; NaN gives 0 (refused by the range check).
    for (const threads of [2 ** 32 + 2, 2.9]) {
      assert.equal((await loadFresh('manifest.json', 'cpu', threads)).sampleRate, 8000, String(threads));
    }
    await assert.rejects(loadFresh('manifest.json', 'cpu', NaN), { message: 'CPU thread count must be between 1 and 256' });
  });
});

describe('results', () => {
  test('inspectAddon: a fresh object, equal each call, keys in byte order', () => {
    const a = inspectAddon();
    const b = inspectAddon();
    assert.notEqual(a, b);
    assert.notEqual(a.devices, b.devices);
    assert.deepEqual(a, b);
    assert.deepEqual(Object.keys(a), ['apiVersion', 'bundleSchemaVersions', 'devices', 'engineVersion', 'sourceRevision', 'tokenizers']);
    assert.deepEqual({ ...a, sourceRevision: 'x' }, {
      apiVersion: 2, bundleSchemaVersions: [1], devices: ['cpu', 'metal'], engineVersion: '0.1.5',
      sourceRevision: 'x', tokenizers: ['huggingface'],
    });
    assert.match(a.sourceRevision, /^[0-9a-f]{40}$/);
    a.devices.push('gpu');
    assert.deepEqual(inspectAddon().devices, ['cpu', 'metal']);
  });

  test('integers past 2^53 - 1 become BigInts; object keys come in byte order', () => {
    const { jsonToJsForTesting: toJs } = require(testingAddonPath);
    const cases = [
      // [JSON text, expected value]
      ['9007199254740991', 9007199254740991],
      ['-9007199254740991', -9007199254740991],
      ['9007199254740992', 9007199254740992n],
      ['-9007199254740992', -9007199254740992n],
      ['18446744073709551615', 18446744073709551615n],
      ['340282366920938463463374607431768211457', 340282366920938463463374607431768211457n],
      ['0.5', 0.5],
      ['1e3', 1000],
      ['[null, true, "x"]', [null, true, 'x']],
    ];
    for (const [text, expected] of cases) assert.deepEqual(toJs(text), expected, text);
    const object = toJs('{"b": 1, "Z": 2, "a": {"é": 1, "z": 2}, "_": 3}');
    assert.deepEqual(Object.keys(object), ['Z', '_', 'a', 'b']);
    assert.deepEqual(Object.keys(object.a), ['z', 'é']);
  });
});
