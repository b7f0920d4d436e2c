// Retrieval sessions and documents that cannot be served whole, through Harlow: damaged
// session files are refused at load naming the document, documents of another embedding model
// are reported instead of left out, a document too large for its session is refused before it
// is embedded, and regex chunking cuts whole lines only between characters.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { assertCleanExit, loaded, model, runNode, scratch } from './helpers.mjs';

const OK = { code: 0, message: '' };
const noop = () => {};
const embedding128 = model('embedding-128', { kind: 'embedding', dim: 128 });
let sessions = 0;

function withEmbedding(path = embedding128) {
  const harlow = loaded();
  assert.deepEqual(harlow.loadEmbeddingModel({ model_path: path }, noop), OK);
  return harlow;
}

async function upload(harlow, doc, params = {}) {
  return harlow.uploadDoc(doc, params, noop);
}

// A session of two documents written by the engine; answers its folder and parsed file.
async function writtenSession() {
  const harlow = withEmbedding();
  const dir = join(scratch, `hostile-${sessions++}`);
  const [, id] = harlow.newRetrievalSession(dir);
  const fruit = 'apples are red\nbananas are yellow\ncherries are red';
  assert.deepEqual((await upload(harlow, { doc_id: 'fruit', text: fruit }, { parse_by: 'line' }))[0], OK);
  assert.deepEqual((await upload(harlow, { doc_id: 'veg', text: 'green beans' }))[0], OK);
  const file = join(dir, id, 'session.json');
  return { dir, id, file, json: JSON.parse(readFileSync(file, 'utf8')) };
}

// Writes `json` as a session of its own (a fresh id under `dir`) and answers its folder.
let copies = 0;
function sessionCopy(dir, json) {
  const id = (copies++).toString(16).padStart(16, '0');
  mkdirSync(join(dir, id));
  writeFileSync(join(dir, id, 'session.json'), JSON.stringify({ ...json, session_id: id }));
  return join(dir, id);
}

test('a session that cannot serve is refused at load, naming the document', async () => {
  const { dir, json } = await writtenSession();
  const harlow = withEmbedding();
  const [, current] = harlow.newRetrievalSession(join(dir, 'own'));
  assert.deepEqual((await upload(harlow, { doc_id: 'own', text: 'red apples' }))[0], OK);

  const damage = (edit) => {
    const copy = structuredClone(json);
    edit(copy.docs);
    return copy;
  };
  const malformed = 'malformed session file: ';
  const rows = [
    ['an empty embedding', (d) => { d[0].chunks[1].embedding = []; },
      `${malformed}document "fruit", chunk 1: embedding is empty`],
    ['an embedding of one value', (d) => { d[1].chunks[0].embedding = [1]; },
      `${malformed}document "veg", chunk 0: embedding of 1 values, where the session's others have 128`],
    ['an embedding of 4096 values', (d) => { d[0].chunks[2].embedding = new Array(4096).fill(0); },
      `${malformed}document "fruit", chunk 2: embedding of 4096 values, where the session's others have 128`],
    ['a value of 1e300', (d) => { d[1].chunks[0].embedding[5] = 1e300; },
      `${malformed}document "veg", chunk 0: embedding value 1e+300 is not within [-1, 1]`],
    ['start_char -5', (d) => { d[0].chunks[0].start_char = -5; },
      `${malformed}document "fruit", chunk 0: start_char -5 and end_char 14 do not bound a passage`],
    ['start_char past end_char', (d) => { d[0].chunks[1].start_char = 2147483647; d[0].chunks[1].end_char = 10; },
      `${malformed}document "fruit", chunk 1: start_char 2147483647 and end_char 10 do not bound a passage`],
    ['a doc_id given twice', (d) => { d[1].doc_id = 'fruit'; },
      `${malformed}document "fruit" appears twice`],
    // Consistent among themselves, but not what the loaded model makes.
    ['every embedding of one value', (d) => {
      for (const doc of d) for (const chunk of doc.chunks) chunk.embedding = [1];
    }, 'document "fruit" holds embeddings of 1 values, not the 128 the embedding model makes'],
  ];
  for (const [name, edit, message] of rows) {
    const [result] = harlow.loadRetrievalSession(sessionCopy(dir, damage(edit)), false);
    assert.deepEqual(result, { code: 1, message }, name);
    // The session that was current stays so, and answers as before.
    assert.equal(harlow.getCurrentRetrievalSession()[1].session_id, current, name);
    const [found, { retrievals }] = harlow.retrieve('apples', {});
    assert.deepEqual(found, OK, name);
    assert.deepEqual(retrievals.map((r) => r.doc_id), ['own'], name);
  }
  // The undamaged copy loads and serves both documents.
  const [result] = harlow.loadRetrievalSession(sessionCopy(dir, json), false);
  assert.deepEqual(result, OK);
  const [, { retrievals }] = harlow.retrieve('red beans', {});
  assert.deepEqual([...new Set(retrievals.map((r) => r.doc_id))].sort(), ['fruit', 'veg']);
});

test('documents of another embedding model are reported, not left out', async () => {
  const { file } = await writtenSession();
  const harlow = loaded();
  assert.deepEqual(harlow.loadRetrievalSession(join(file, '..'), false)[0], OK);
  const other = model('embedding-64', { kind: 'embedding', dim: 64 });
  assert.deepEqual(harlow.loadEmbeddingModel({ model_path: other }, noop), OK);
  const foreign = 'document "fruit" holds embeddings of 128 values, not the 64 the embedding model makes';
  assert.deepEqual(harlow.retrieve('apples', {}), [{ code: 1, message: foreign }, { retrievals: [] }]);
  assert.deepEqual(await upload(harlow, { doc_id: 'more', text: 'plums' }),
    [{ code: 1, message: foreign }, { doc_id: 'more', size_bytes: 0 }]);
  assert.equal(harlow.hasDoc('more')[1], false);
});

test('a document too large for its session is refused before it is embedded', () => {
  // In a child of its own, so that its peak memory is this upload's.
  const child = runNode(`
const h = new Harlow(1);
h.loadModelWithConfig(mainModel, {}, () => {});
h.loadEmbeddingModel({ model_path: ${JSON.stringify(embedding128)} }, () => {});
h.newRetrievalSession(${JSON.stringify(join(scratch, 'too-large'))});
const before = process.resourceUsage().maxRSS;
const started = Date.now();
h.uploadDoc({ doc_id: 'big', text: 'a '.repeat(260000) }, { parse_by: 'num_words', max_words: 1 },
  () => {}).then((answer) => {
  console.log(JSON.stringify({ answer, ms: Date.now() - started,
    grownKiB: process.resourceUsage().maxRSS - before, kept: h.hasDoc('big')[1] }));
});`, { timeout: 60_000 });
  assertCleanExit(assert, child);
  const { answer, ms, grownKiB, kept } = JSON.parse(child.stdout.trim().split('\n').at(-1));
  assert.equal(answer[0].code, 1);
  assert.match(answer[0].message,
    /^session file would be too large: at least \d+ bytes, at most 268435456$/);
  assert.deepEqual(answer[1], { doc_id: 'big', size_bytes: 0 });
  assert.equal(kept, false);
  // Building the session first took about 9 s and 1.4 GB more (loose for a sanitizer build on
  // a loaded machine).
  assert.ok(ms < 20_000, `${ms} ms`);
  assert.ok(grownKiB < 200 * 1024, `${grownKiB} KiB more at the peak`);
});

test('regex chunking matches over whole lines and cuts only between characters', async () => {
  const harlow = withEmbedding();
  // Every chunk of one document, in order: a session of its own, every score let through.
  const chunksOf = async (text, regex) => {
    harlow.newRetrievalSession(join(scratch, `regex-${sessions++}`));
    assert.deepEqual((await upload(harlow, { doc_id: 'd', text }, { parse_by: 'regex', regex }))[0], OK);
    const [, { retrievals }] = harlow.retrieve('q', { max_num_results: 100, affinity_threshold: -2 });
    return retrievals.sort((x, y) => x.chunk_idx - y.chunk_idx)
      .map((r) => [r.cited_text.text, r.cited_text.start_char_number, r.cited_text.end_char_number]);
  };
  const euros = '€'.repeat(1000);
  assert.deepEqual(await chunksOf(euros, 'x'), [[euros, 0, 3000]]);
  assert.deepEqual(await chunksOf(`${euros}x${euros}`, 'x'), [[euros, 0, 3000], [euros, 3001, 6001]]);
  const a = 'a'.repeat(1022);
  const b = 'b'.repeat(100);
  assert.deepEqual(await chunksOf(`${a}####${b}`, '####'), [[a, 0, 1022], [b, 1026, 1126]]);

  // GNU's word anchors and back-references are refused alike, not taken literally.
  for (const [regex, escape] of [['\\<word\\>', '\\<'], ['word\\>', '\\>'], ['(a)\\1', '\\1']]) {
    assert.deepEqual(await upload(harlow, { doc_id: 'w', text: 'a <word> here' }, { parse_by: 'regex', regex }),
      [{ code: 1, message: `Invalid regex: invalid escape sequence: ${escape}` }, { doc_id: 'w', size_bytes: 0 }],
      regex);
  }
  assert.equal(harlow.hasDoc('w')[1], false);
});
