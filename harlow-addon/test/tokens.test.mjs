// Tokenisation and model metadata.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { assertCleanExit, last, llama, loaded, model, runNode } from './helpers.mjs';

test('tokenize, countTokens and detokenize over the byte-level vocabulary', () => {
  const harlow = new llama.Harlow(1);
  harlow.loadModel(model('pieces', { kind: 'main', vocab: ['ll', 'llo'] }));
  assert.deepEqual(harlow.tokenize('hello', true), [256, 104, 101, 259]);
  assert.deepEqual(last(harlow, 'tokenize'), { text: 'hello', flag: true });
  assert.deepEqual(harlow.tokenize('hé', false), [104, 0xc3, 0xa9]);
  assert.deepEqual(harlow.tokenize('', false), []);
  assert.equal(harlow.countTokens('hello'), 3);
  assert.equal(harlow.detokenize([259, 'x'.length]), 'llo');
  assert.equal(harlow.detokenize([104]), 'h');
  assert.equal(harlow.queryModelMetadata('general.name'), null);
});

test('argument errors, and detokenize checks every element before the engine', () => {
  const harlow = loaded();
  harlow.detokenize([104]);
  const cases = [
    ['tokenize', [5, true], 'TypeError', 'Expected a string as argument'],
    ['tokenize', ['text'], 'TypeError', 'A boolean was expected'],
    ['tokenize', ['text', 1], 'TypeError', 'A boolean was expected'],
    ['countTokens', [null], 'TypeError', 'Expected a string as argument'],
    ['detokenize', ['104'], 'TypeError', 'Expected an array of tokens as argument'],
    ['detokenize', [[7, '8']], 'TypeError', 'A number was expected'],
    ['queryModelMetadata', [1], 'TypeError', 'Expected a string as argument'],
  ];
  for (const [method, args, name, message] of cases) {
    assert.throws(() => harlow[method](...args), { name, message }, `${method}(${args})`);
  }
  assert.equal(last(harlow, 'detokenize'), 104);
  // An empty list has no token to ask the engine about.
  assert.equal(harlow.detokenize([]), '');
  assert.equal(last(harlow, 'detokenize'), 104);
});

test('metadata: a value, or null for a key the model does not have', () => {
  const harlow = loaded();
  assert.equal(harlow.queryModelMetadata('general.name'), 'tiny');
  assert.equal(harlow.queryModelMetadata('general.missing'), null);
});

test('what the engine throws from tokenize and countTokens becomes an Error with its text', () => {
  const child = runNode(`
const path = require('node:path');
const fs = require('node:fs');
const out = [];
for (const fault of ['runtime_error', 'string', 'c_string', 'other']) {
  const file = path.join(path.dirname(mainModel), 'tok-' + fault + '.json');
  fs.writeFileSync(file, JSON.stringify({ harlow_standin_model: 1, kind: 'main',
    faults: { tokenize: fault, count_tokens: fault } }));
  const h = new Harlow(1);
  h.loadModel(file);
  for (const call of [() => h.tokenize('a', false), () => h.countTokens('a')]) {
    try { call(); } catch (e) { out.push(e.constructor.name + ': ' + e.message); }
  }
}
console.log(JSON.stringify(out));`);
  assertCleanExit(assert, child);
  assert.deepEqual(JSON.parse(child.stdout), [
    'Error: tokenizer fault', 'Error: token count fault',
    'Error: tokenizer fault', 'Error: token count fault',
    'Error: tokenizer fault', 'Error: token count fault',
    'Error: Unknown exception during tokenize.', 'Error: Unknown exception during tokenize.',
  ]);
  const lines = child.stderr.split('\n').filter((l) => l.startsWith('[Harlow bindings]'));
  assert.deepEqual(lines, [
    '[Harlow bindings] HarlowWrapper::Tokenize - caught exception: tokenizer fault',
    '[Harlow bindings] HarlowWrapper::CountTokens - caught exception: token count fault',
    '[Harlow bindings] HarlowWrapper::Tokenize - caught exception: tokenizer fault',
    '[Harlow bindings] HarlowWrapper::CountTokens - caught exception: token count fault',
    '[Harlow bindings] HarlowWrapper::Tokenize - caught exception: tokenizer fault',
    '[Harlow bindings] HarlowWrapper::CountTokens - caught exception: token count fault',
    '[Harlow bindings] HarlowWrapper::Tokenize - caught unknown exception',
    '[Harlow bindings] HarlowWrapper::CountTokens - caught unknown exception',
  ]);
});
