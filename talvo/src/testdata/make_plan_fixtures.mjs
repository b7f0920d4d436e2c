// Writes the two planning fixtures and checks them with the native build named by $ORACLE.
import { writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { Tokenizer } = createRequire(import.meta.url)(process.env.ORACLE);

const unk = { id: 0, content: '<unk>', single_word: false, lstrip: false, rstrip: false,
  normalized: false, special: true };

const wordVocab = { '<unk>': 0 };
for (const p of ['.', '!', '?', ',', ';', ':', '"', "'", ')', '(', '\u2581']) {
  wordVocab[p] = Object.keys(wordVocab).length;
}
for (let i = 0; i < 400; i++) wordVocab[`\u2581w${i}`] = Object.keys(wordVocab).length;
const words = {
  version: '1.0', truncation: null, padding: null, added_tokens: [unk],
  normalizer: { type: 'Lowercase' },
  pre_tokenizer: { type: 'Sequence', pretokenizers: [
    { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: true },
    { type: 'Punctuation', behavior: 'Isolated' },
  ] },
  post_processor: null,
  decoder: { type: 'Metaspace', replacement: '\u2581', prepend_scheme: 'always', split: true },
  model: { type: 'WordLevel', vocab: wordVocab, unk_token: '<unk>' },
};

const charVocab = { '<unk>': 0 };
for (const c of 'abcdefghijklmnopqrstuvwxyz.!?, ') charVocab[c] = Object.keys(charVocab).length;
const chars = {
  version: '1.0', truncation: null, padding: null, added_tokens: [unk],
  normalizer: { type: 'Lowercase' },
  pre_tokenizer: { type: 'Split', pattern: { Regex: '.' }, behavior: 'Isolated', invert: false },
  post_processor: null,
  decoder: { type: 'Fuse' },
  model: { type: 'WordLevel', vocab: charVocab, unk_token: '<unk>' },
};

writeFileSync(join(here, 'plan_words.tokenizer.json'), JSON.stringify(words, null, 1) + '\n');
writeFileSync(join(here, 'plan_chars.tokenizer.json'), JSON.stringify(chars, null, 1) + '\n');

// What the tests assume of the two files.
const checks = [
  ['plan_words.tokenizer.json', 'W0 w1 w2.', [12, 13, 14, 1], 'w0 w1 w2.'],
  ['plan_words.tokenizer.json', '.!...?', [11, 1, 2, 1, 1, 1, 3], null],
  ['plan_words.tokenizer.json', 'W5?! w6,', [17, 3, 2, 18, 4], 'w5?! w6,'],
  ['plan_words.tokenizer.json', 'w7.")', [19, 1, 7, 9], null],
  ['plan_chars.tokenizer.json', 'Ab c.', [1, 2, 31, 3, 27], 'ab c.'],
];
let failed = 0;
for (const [file, text, want, decoded] of checks) {
  const t = Tokenizer.fromFile(join(here, file));
  const ids = Array.from((await t.encode(text, null, { addSpecialTokens: false })).getIds());
  let ok = JSON.stringify(ids) === JSON.stringify(want);
  let back = null;
  if (decoded !== null) {
    back = await t.decode(ids, true);
    ok = ok && back === decoded;
  }
  failed += ok ? 0 : 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${file} ${JSON.stringify(text)} -> ${JSON.stringify(ids)}` +
    (back === null ? '' : ` -> ${JSON.stringify(back)}`));
}
process.exit(failed ? 1 : 0);
