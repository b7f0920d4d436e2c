// The embedding model, retrieval sessions, document upload and retrieval. Oracles: a
// JavaScript copy of the stand-in's hash embedding (FNV-1a over BigInt), the session files
// themselves read with jq, and sessions reloaded in a fresh process.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { inspect } from 'node:util';

import {
  assertCleanExit, embeddingModel, last, llama, loaded, model, runNode, scratch,
} from './helpers.mjs';

const DIM = 64;
const noop = () => {};

// The stand-in's embedding: words are runs of ASCII letters and digits (lower-cased) or bytes
// above 127; each adds ±1 at FNV-1a(word) % dim; the sum is L2-normalised.
function hashEmbedding(text, dim = DIM) {
  const vector = new Array(dim).fill(0);
  const words = Buffer.from(text.toLowerCase(), 'utf8').toString('latin1')
    .match(/[a-z0-9\x80-\xff]+/g) ?? [];
  for (const word of words) {
    let hash = 0xcbf29ce484222325n;
    for (const byte of Buffer.from(word, 'latin1')) {
      hash ^= BigInt(byte);
      hash = (hash * 0x100000001b3n) & 0xffffffffffffffffn;
    }
    vector[Number(hash % BigInt(dim))] += (hash >> 63n) ? -1 : 1;
  }
  const norm = Math.sqrt(vector.reduce((sum, v) => sum + v * v, 0));
  return norm > 0 ? vector.map((v) => Math.fround(v * (1 / norm))) : vector;
}

function withEmbedding() {
  const harlow = loaded();
  const result = harlow.loadEmbeddingModel({ model_path: embeddingModel }, noop);
  assert.deepEqual(result, { code: 0, message: '' });
  return harlow;
}

function sessionDir() {
  return mkdtempSync(join(scratch, 'sessions-'));
}

async function upload(harlow, doc, params = {}) {
  const progress = [];
  const answer = await harlow.uploadDoc(doc, params, (text, value) => progress.push([text, value]));
  return { answer, progress };
}

const EMB_RENDERED = { n_ctx: 512, n_batch: 512, n_gpu_layers: -1, model_path: embeddingModel,
  seed: 4294967295, use_mmap: true, use_mlock: true };

test('the embedding-model load record: defaults, the template, conversions', () => {
  const harlow = new llama.Harlow(1);
  const cases = [
    [{}, { n_ctx: 512, n_batch: 512, n_gpu_layers: -1, model_path: '', seed: 4294967295,
      use_mmap: true, use_mlock: true, force_model_overwrite: false }],
    [llama.EmbModelLoadParams, { n_ctx: 0, n_batch: 0, n_gpu_layers: 0, model_path: '', seed: 0,
      use_mmap: false, use_mlock: false, force_model_overwrite: false }],
    [{ model_path: embeddingModel, n_ctx: 256.9, seed: -1, force_model_overwrite: true },
      { n_ctx: 256, n_batch: 512, n_gpu_layers: -1, model_path: embeddingModel,
        seed: 4294967295, use_mmap: true, use_mlock: true, force_model_overwrite: true }],
    [{ seed: 2 ** 32 + 3 }, { n_ctx: 512, n_batch: 512, n_gpu_layers: -1, model_path: '', seed: 3,
      use_mmap: true, use_mlock: true, force_model_overwrite: false }],
  ];
  for (const [options, expected] of cases) {
    harlow.loadEmbeddingModel(options, noop);
    assert.deepEqual(last(harlow, 'emb_load_params'), expected, inspect(options));
  }
  const before = last(harlow, 'emb_load_params');
  const errors = [
    [[{ n_ctx: undefined }, noop], 'A number was expected'],
    [[{ seed: 'x' }, noop], 'A number was expected'],
    [[{ use_mmap: null }, noop], 'A boolean was expected'],
    [[{ model_path: 1 }, noop], 'A string was expected'],
    [[{}], 'Invalid arguments 1'],
    [[null, noop], 'Invalid arguments 1'],
  ];
  for (const [args, message] of errors) {
    assert.throws(() => harlow.loadEmbeddingModel(...args), { name: 'TypeError', message },
      inspect(args));
  }
  assert.deepEqual(last(harlow, 'emb_load_params'), before);
});

test('loadEmbeddingModel writes its line twice, or once and an error line', () => {
  const child = runNode(`
const h = new Harlow(1);
const seen = [];
h.loadEmbeddingModel({ model_path: ${JSON.stringify(embeddingModel)} }, (v) => seen.push(v));
console.log(JSON.stringify(seen));
try { h.loadEmbeddingModel({}); } catch (e) { console.log(e.message); }`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout, '[Harlow bindings] LoadEmbeddingModel\n'.repeat(2) +
    '[0.25,0.5,0.75,1]\n[Harlow bindings] LoadEmbeddingModel\nInvalid arguments 1\n');
  assert.match(child.stderr, /^ERROR: HarlowWrapper::LoadEmbeddingModel: Invalid arguments$/m);
});

test('embedding strings and tokenising with the embedding model', () => {
  const harlow = new llama.Harlow(1);
  assert.equal(harlow.getLoadedEmbeddingModel(), null);
  assert.deepEqual(harlow.embedString('x'), [{ code: 1, message: 'No embedding model loaded' }, []]);
  harlow.loadEmbeddingModel({ model_path: embeddingModel }, noop);
  assert.equal(harlow.getLoadedEmbeddingModel(), embeddingModel);
  for (const text of ['The quick brown fox', 'Crème brûlée, 42 times!', '']) {
    const [result, vector] = harlow.embedString(text);
    assert.deepEqual(result, { code: 0, message: '' });
    assert.deepEqual(vector, hashEmbedding(text), text);
  }
  assert.deepEqual(harlow.embeddingModelTokenize('ab', true), [256, 97, 98]);
  assert.equal(harlow.embeddingModelCountTokens('abc'), 3);
  assert.throws(() => harlow.embeddingModelTokenize('ab'), { name: 'TypeError', message: 'A boolean was expected' });
  assert.throws(() => harlow.embeddingModelCountTokens(1), { name: 'TypeError', message: 'Expected a string as argument' });
  assert.throws(() => harlow.embedString(1), { name: 'TypeError', message: 'Invalid arguments' });
  assert.equal(harlow.unloadEmbeddingModel(), undefined);
  assert.equal(harlow.getLoadedEmbeddingModel(), null);
});

test('sessions: created, named, rendered exactly, checked with jq, reloaded elsewhere, listed', () => {
  const harlow = withEmbedding();
  const dir = sessionDir();
  const [created, id] = harlow.newRetrievalSession(dir, 'notes');
  assert.deepEqual(created, { code: 0, message: '' });
  assert.match(id, /^[0-9a-f]{16}$/);
  const file = join(dir, id, 'session.json');
  const expected = () => ({
    session_name: 'renamed', working_directory: dir, session_id: id,
    session_data_size_bytes: statSync(file).size, session_data_rel_path: `${id}/session.json`,
    embd_model_load_params: EMB_RENDERED, processed_docs: {},
  });
  const [renamed, session] = harlow.setRetrievalSessionName('renamed');
  assert.deepEqual([renamed, session], [{ code: 0, message: '' }, expected()]);
  assert.deepEqual(Object.keys(session), Object.keys(expected()));
  assert.deepEqual(harlow.getCurrentRetrievalSession(), [{ code: 0, message: '' }, expected()]);
  assert.equal(execFileSync('jq', ['-r', '.session_name + " " + .session_id + " " + (.docs | length | tostring)', file],
    { encoding: 'utf8' }), `renamed ${id} 0\n`);

  // Another session beside it, and a malformed entry that listing skips.
  const [, other] = new llama.Harlow(1).newRetrievalSession(dir);
  mkdirSync(join(dir, 'broken'));
  writeFileSync(join(dir, 'broken', 'session.json'), '{"format": "harlow-standin-session"');
  const [listed, sessions] = llama.Harlow.listRetrievalSessionsInPath(dir);
  assert.deepEqual(listed, { code: 0, message: '' });
  assert.deepEqual(sessions.map((s) => s.session_id).sort(), [id, other].sort());
  assert.deepEqual(sessions.find((s) => s.session_id === id), expected());

  const child = runNode(`
const h = new Harlow(1);
console.log(JSON.stringify(h.loadRetrievalSession(${JSON.stringify(join(dir, id))}, 'true')));
console.log(h.queryModelMetadata('standin.last.load_session'));`);
  assertCleanExit(assert, child);
  const [line, result, flag] = child.stdout.trim().split('\n');
  assert.equal(line, '[HarlowWrapper::LoadRetrievalSession] LoadRetrievalSession');
  assert.deepEqual(JSON.parse(result), [{ code: 0, message: '' }, expected()]);
  assert.deepEqual(JSON.parse(flag), { path: join(dir, id), flag: false });
  harlow.loadRetrievalSession(join(dir, id), true);
  assert.equal(last(harlow, 'load_session').flag, true);
});

test('session arguments, and listing what is not a list of sessions', () => {
  const harlow = withEmbedding();
  const dir = sessionDir();
  harlow.newRetrievalSession(dir, 5);
  assert.deepEqual(last(harlow, 'new_session'), { working_directory: dir, name: null });
  assert.equal(harlow.getCurrentRetrievalSession()[1].session_name, '');
  assert.deepEqual(llama.Harlow.listRetrievalSessionsInPath(sessionDir()), [{ code: 0, message: '' }, []]);
  assert.equal(llama.Harlow.listRetrievalSessionsInPath('/nonexistent/x')[0].code, 1);
  const cases = [
    [() => harlow.newRetrievalSession(5), 'Invalid arguments'],
    [() => harlow.setRetrievalSessionName(null), 'Invalid arguments'],
    [() => harlow.loadRetrievalSession(), 'Invalid arguments'],
    [() => llama.Harlow.listRetrievalSessionsInPath(42), 'A string was expected'],
  ];
  for (const [call, message] of cases) assert.throws(call, { name: 'TypeError', message });
  const [failed, empty] = new llama.Harlow(1).getCurrentRetrievalSession();
  assert.deepEqual(failed, { code: 1, message: 'No retrieval session' });
  assert.equal(empty.session_id, '');
});

test('upload parameters reach the engine as converted', async () => {
  const harlow = withEmbedding();
  harlow.newRetrievalSession(sessionDir());
  const cases = [
    [{}, { parse_by: 3, max_words: -1, regex: null }],
    [{ parse_by: 'line', max_words: 4.7 }, { parse_by: 0, max_words: 4, regex: null }],
    [{ parse_by: 'num_words', max_words: 2 }, { parse_by: 1, max_words: 2, regex: null }],
    [{ parse_by: 'regex', regex: ';' }, { parse_by: 2, max_words: -1, regex: ';' }],
    [{ parse_by: 'regex', regex: '' }, { parse_by: 2, max_words: -1, regex: null }],
    [{ parse_by: 'text_between_whitespace', max_words: undefined, regex: undefined },
      { parse_by: 3, max_words: -1, regex: null }],
  ];
  for (const [params, expected] of cases) {
    await upload(harlow, { doc_id: 'd', text: 'a;b' }, params);
    assert.deepEqual(last(harlow, 'doc_upload').params, expected, inspect(params));
  }
  await upload(harlow, {}, {});
  assert.deepEqual(last(harlow, 'doc_upload').doc, { doc_id: '', text: '' });
  const before = last(harlow, 'doc_upload');
  const errors = [
    [[{}, {}, noop, 'extra'], null],
    [[{}, {}], 'Invalid arguments'],
    [[null, {}, noop], 'Invalid arguments'],
    [[{ doc_id: 5 }, {}, noop], 'A string was expected'],
    [[{ text: null }, {}, noop], 'A string was expected'],
    [[{}, llama.DocUploadParams, noop], 'A string was expected'],
    [[{}, { parse_by: 'Line' }, noop], 'Invalid parse_by'],
    [[{}, { parse_by: 'lines' }, noop], 'Invalid parse_by'],
    [[{}, { parse_by: undefined }, noop], 'A string was expected'],
    [[{}, { max_words: null }, noop], 'A number was expected'],
    [[{}, { regex: 1 }, noop], 'A string was expected'],
  ];
  for (const [args, message] of errors) {
    if (message === null) {
      await harlow.uploadDoc(...args);
      continue;
    }
    let called = false;
    assert.throws(() => harlow.uploadDoc(args[0], args[1], args[2] && (() => { called = true; })),
      { name: 'TypeError', message }, inspect(args));
    assert.equal(called, false);
  }
  assert.deepEqual(last(harlow, 'doc_upload').params, before.params);
});

test('upload with progress, hasDoc, retrieval with neighbours and source_id, clearing', async () => {
  const harlow = withEmbedding();
  const dir = sessionDir();
  const [, id] = harlow.newRetrievalSession(dir);
  const text = 'apples are red\nbananas are yellow\ncherries are red\ndates are brown';
  const { answer, progress } = await upload(harlow, { doc_id: 'fruit', text }, { parse_by: 'line' });
  assert.deepEqual(answer, [{ code: 0, message: '' }, { doc_id: 'fruit', size_bytes: text.length }]);
  assert.deepEqual(progress, [1, 2, 3, 4].map((i) => [`Embedded chunk ${i} of 4`, i / 4]));
  await upload(harlow, { doc_id: '__proto__', text: 'x;y' }, { parse_by: 'regex', regex: ';' });
  assert.deepEqual(harlow.hasDoc('fruit'), [{ code: 0, message: '' }, true]);
  assert.deepEqual(harlow.hasDoc('nope'), [{ code: 0, message: '' }, false]);
  assert.throws(() => harlow.hasDoc(5), { name: 'TypeError', message: 'Invalid arguments' });

  const docs = harlow.getCurrentRetrievalSession()[1].processed_docs;
  assert.deepEqual(Object.keys(docs).sort(), ['__proto__', 'fruit']);
  assert.ok(Object.hasOwn(docs, '__proto__'));
  assert.equal(Object.getPrototypeOf(docs), Object.prototype);
  assert.deepEqual(docs.__proto__.params, { parse_by: 'regex', max_words: -1, regex: ';' });
  assert.deepEqual(docs.fruit.params, { parse_by: 'line', max_words: -1, regex: null });
  assert.equal(docs.fruit.in_memory_size_bytes, text.length - 3 + 4 * DIM * 4);
  assert.equal(execFileSync('jq', ['-r', '[.docs[].doc_id] | join(",")', join(dir, id, 'session.json')],
    { encoding: 'utf8' }), 'fruit,__proto__\n');

  // Ranking by cosine similarity: the oracle recomputes each chunk's score.
  const query = 'red cherries';
  const [result, { retrievals }] = harlow.retrieve(query, { max_num_results: 2, k_nearest_neighbors: 1 });
  assert.deepEqual(result, { code: 0, message: '' });
  const lines = text.split('\n');
  const q = hashEmbedding(query);
  const scores = lines.map((line) => hashEmbedding(line).reduce((s, v, i) => s + v * q[i], 0));
  const order = [0, 1, 2, 3].sort((a, b) => scores[b] - scores[a] || a - b).slice(0, 2);
  assert.deepEqual(retrievals.map((r) => r.chunk_idx), order);
  const top = retrievals[0];
  assert.deepEqual(Object.keys(top), ['doc_id', 'chunk_idx', 'affinity_score', 'cited_text',
    'before_neighbors', 'after_neighbors']);
  assert.ok(Math.abs(top.affinity_score - scores[order[0]]) < 1e-6);
  const cited = (i) => ({ text: lines[i], start_line_number: i, end_line_number: i,
    start_char_number: text.indexOf(lines[i]), end_char_number: text.indexOf(lines[i]) + lines[i].length });
  assert.deepEqual(top.cited_text, { ...cited(2), source_id: 'fruit' });
  assert.deepEqual(Object.keys(top.cited_text), ['text', 'source_id', 'start_line_number',
    'end_line_number', 'start_char_number', 'end_char_number']);
  assert.deepEqual(top.before_neighbors, [cited(1)]);
  assert.deepEqual(top.after_neighbors, [cited(3)]);

  harlow.retrieve('q', {});
  assert.deepEqual(last(harlow, 'retrieval').params, { max_num_results: 10, affinity_threshold: 0,
    k_nearest_neighbors: 0 });
  harlow.retrieve('q', { affinity_threshold: 0.1, max_num_results: 3.9 });
  assert.deepEqual(last(harlow, 'retrieval').params, { max_num_results: 3,
    affinity_threshold: Math.fround(0.1), k_nearest_neighbors: 0 });
  assert.deepEqual(harlow.retrieve('zebra', { affinity_threshold: 0.5 }), [{ code: 0, message: '' }, { retrievals: [] }]);
  for (const [args, message] of [[['q'], 'Invalid arguments'], [[1, {}], 'Invalid arguments'],
    [['q', { max_num_results: null }], 'A number was expected']]) {
    assert.throws(() => harlow.retrieve(...args), { name: 'TypeError', message });
  }

  assert.deepEqual(harlow.clearDocById(''), { code: 0, message: '' });
  assert.deepEqual(last(harlow, 'clear_docs_by_id'), ['']);
  assert.deepEqual(harlow.clearDocById('fruit'), { code: 0, message: '' });
  assert.equal(harlow.hasDoc('fruit')[1], false);
  assert.equal(harlow.hasDoc('__proto__')[1], true);
  assert.deepEqual(harlow.clearDocs(), { code: 0, message: '' });
  assert.deepEqual(harlow.getCurrentRetrievalSession()[1].processed_docs, {});
  assert.equal(execFileSync('jq', ['.docs | length', join(dir, id, 'session.json')], { encoding: 'utf8' }), '0\n');
});

test('upload failures resolve, never reject: engine results, throws, a stop midway', async () => {
  const harlow = withEmbedding();
  assert.deepEqual((await upload(harlow, { doc_id: 'a', text: 'x' })).answer,
    [{ code: 1, message: 'No retrieval session' }, { doc_id: 'a', size_bytes: 0 }]);
  harlow.newRetrievalSession(sessionDir());
  assert.deepEqual((await upload(harlow, { doc_id: 'a', text: 'x' }, { parse_by: 'num_words' })).answer,
    [{ code: 1, message: 'max_words must be positive for num_words' }, { doc_id: 'a', size_bytes: 0 }]);
  for (const [fault, message] of [['runtime_error', 'upload fault'], ['other', 'Unknown exception during inferencing.']]) {
    const throwing = loaded();
    throwing.loadEmbeddingModel({ model_path: model(`emb-${fault}`, { kind: 'embedding', faults: { upload: fault } }) }, noop);
    throwing.newRetrievalSession(sessionDir());
    assert.deepEqual((await upload(throwing, { doc_id: 'd', text: 'x' })).answer,
      [{ code: 1, message }, { doc_id: 'd', size_bytes: 0 }], fault);
  }
  harlow.throttle(20);
  let stopped = false;
  const answer = await harlow.uploadDoc({ doc_id: 'long', text: 'w '.repeat(50) },
    { parse_by: 'num_words', max_words: 1 }, () => {
      if (!stopped) stopped = harlow.stopDocUpload().code === 0;
    });
  assert.deepEqual(answer, [{ code: 1, message: 'Upload stopped' }, { doc_id: 'long', size_bytes: 0 }]);
  assert.equal(harlow.hasDoc('long')[1], false);
});

test('the object may be collected while its upload runs', () => {
  const child = runNode(`
const settled = [];
(() => {
  const h = new Harlow(1);
  h.loadEmbeddingModel({ model_path: ${JSON.stringify(embeddingModel)} }, () => {});
  h.newRetrievalSession(${JSON.stringify(sessionDir())});
  h.throttle(5);
  h.uploadDoc({ doc_id: 'd', text: 'a b c d e f' }, { parse_by: 'num_words', max_words: 1 },
    () => global.gc()).then((r) => settled.push(r));
})();
// One that never settles leaves the list empty.
printWhenSettled(settled, 1, setInterval(() => global.gc(), 5));`);
  assertCleanExit(assert, child);
  assert.equal(child.stdout.split('\n').at(-2),
    JSON.stringify([[{ code: 0, message: '' }, { doc_id: 'd', size_bytes: 11 }]]));
});

test('outside session files and paths: a FIFO never blocks, a NUL is refused', () => {
  const dir = sessionDir();
  const [, id] = withEmbedding().newRetrievalSession(dir);
  mkdirSync(join(dir, 'fifo'));
  const fifo = join(dir, 'fifo', 'session.json');
  execFileSync('mkfifo', [fifo]);
  // In a child with a deadline: a store that opens the FIFO blocks the JavaScript thread.
  const child = runNode(`
const h = new Harlow(1);
const [listed, sessions] = Harlow.listRetrievalSessionsInPath(${JSON.stringify(dir)});
console.log(JSON.stringify([listed, sessions.map((s) => s.session_id)]));
console.log(JSON.stringify(h.loadRetrievalSession(${JSON.stringify(join(dir, 'fifo'))}, false)[0]));`,
  { timeout: 20_000 });
  assertCleanExit(assert, child);
  // The add-on's own trace lines ("[HarlowWrapper::...") are not the results.
  const lines = child.stdout.trim().split('\n').filter((l) => !l.startsWith('[Harlow'));
  assert.deepEqual(JSON.parse(lines.at(-2)), [{ code: 0, message: '' }, [id]]);
  assert.deepEqual(JSON.parse(lines.at(-1)),
    { code: 1, message: `cannot open session file ${fifo}: is a FIFO, not a regular file` });

  const harlow = withEmbedding();
  const nul = 'path contains a NUL character';
  assert.deepEqual(harlow.loadRetrievalSession(join(dir, id) + '\0junk', false)[0],
    { code: 1, message: `cannot open session file ${join(dir, id)}\0junk: ${nul}` });
  assert.deepEqual(harlow.newRetrievalSession(dir + '\0junk')[0],
    { code: 1, message: `The working directory ${nul}` });
  assert.deepEqual(llama.Harlow.listRetrievalSessionsInPath(dir + '\0junk')[0],
    { code: 1, message: `Cannot list ${dir}\0junk: ${nul}` });
  const embedding = harlow.loadEmbeddingModel({ model_path: embeddingModel + '\0junk' }, noop);
  assert.equal(embedding.code, 1);
  assert.match(embedding.message, /path contains a NUL character/);
});

test('an upload whose session file could not be loaded back fails, and the session stays', async () => {
  // 4096-wide embeddings of 6000 one-word chunks: a file of about 300 MiB, past what loading
  // reads (256 MiB).
  const harlow = loaded();
  const wide = model('embedding-4096', { kind: 'embedding', dim: 4096 });
  assert.deepEqual(harlow.loadEmbeddingModel({ model_path: wide }, noop), { code: 0, message: '' });
  const dir = sessionDir();
  const [, id] = harlow.newRetrievalSession(dir);
  assert.deepEqual((await upload(harlow, { doc_id: 'small', text: 'alpha beta' })).answer,
    [{ code: 0, message: '' }, { doc_id: 'small', size_bytes: 10 }]);
  const words = Array.from({ length: 6000 }, (_, i) => `w${i}`).join(' ');
  const { answer } = await upload(harlow, { doc_id: 'big', text: words },
    { parse_by: 'num_words', max_words: 1 });
  assert.equal(answer[0].code, 1);
  // Refused before embedding when what it takes at the least is already too much.
  assert.match(answer[0].message, /^session file would be too large: (at least )?\d+ bytes, at most 268435456$/);
  assert.deepEqual(answer[1], { doc_id: 'big', size_bytes: 0 });
  assert.deepEqual(harlow.hasDoc('big'), [{ code: 0, message: '' }, false]);
  // The file still holds the session as it was, and it loads and lists.
  const [listed, sessions] = llama.Harlow.listRetrievalSessionsInPath(dir);
  assert.deepEqual([listed, sessions.map((s) => s.session_id)], [{ code: 0, message: '' }, [id]]);
  const again = loaded();
  const [reloaded, session] = again.loadRetrievalSession(join(dir, id), false);
  assert.deepEqual(reloaded, { code: 0, message: '' });
  assert.deepEqual(Object.keys(session.processed_docs), ['small']);
});

test('regex chunking: patterns that would backtrack are refused at once', async () => {
  const harlow = withEmbedding();
  harlow.newRetrievalSession(sessionDir());
  const started = Date.now();
  const { answer } = await upload(harlow, { doc_id: 'r', text: 'a'.repeat(80) },
    { parse_by: 'regex', regex: '(.*)(.*)(.*)(.*)(.*)\\5\\4\\3\\2\\1z' });
  assert.deepEqual(answer,
    [{ code: 1, message: 'Invalid regex: invalid escape sequence: \\5' }, { doc_id: 'r', size_bytes: 0 }]);
  assert.ok(Date.now() - started < 5000, `${Date.now() - started} ms`);
  // A pattern of the language still cuts as before.
  assert.deepEqual((await upload(harlow, { doc_id: 's', text: 'a1b22c' }, { parse_by: 'regex', regex: '[0-9]+' })).answer,
    [{ code: 0, message: '' }, { doc_id: 's', size_bytes: 6 }]);
});
