// Encodes and decodes the test texts with the native Hugging Face tokenizers build and
// writes goldens.json. Run by make_fixtures with ORACLE set to the installed package.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { Tokenizer } = createRequire(import.meta.url)(process.env.ORACLE);

const files = ['unigram.json', 'unigram_first.json', 'unigram_bytes.json', 'bpe_bytelevel.json',
  'bpe_split.json', 'bpe_subword.json', 'wordlevel.json', 'wordlevel_split.json',
  'bytes_nfkc_lowercase.json'];

const texts = [
  // English
  'Hello world! The quick brown fox didn\'t jump over 12 lazy dogs.',
  'It\'s 3:45pm — we\'ll go; they\'re sure you\'ve seen I\'m here, He\'d say.',
  '  Leading and trailing spaces  ',
  'Multiple   spaces\tand\ttabs\nand newlines\r\n\n\nend   ',
  // French
  'Le cœur a ses raisons que la raison ne connaît point.',
  '« Bonjour », dit-elle à l\'œil nu — très élégant !',
  'Ça coûte 12,50 € à Noël, n\'est-ce pas ?',
  // German
  'Über den Wolken muss die Freiheit wohl grenzenlos sein.',
  'Die Straße heißt Äußere Weißenburger Straße 17.',
  'GROẞBUCHSTABEN und Kleinbuchstaben, Fußgängerübergänge.',
  // Spanish
  '¿Cuántos años tiene el niño? ¡Tiene ocho!',
  'El pingüino comió ñoquis en Año Nuevo.',
  // Portuguese
  'A situação é complicada, mas não impossível.',
  'Ele pôs o pão na mesa às três e meia.',
  // special and added tokens inside the text
  '<s>Hello</s> world',
  'Bonjour <|fr|>le monde<|en|> hello',
  '</s></s><s>',
  'text with <unk> inside',
  'a naïve idea, so naïve',
  '<|begin|>Hello<|endoftext|>',
  'left  <|sep|>  right<|sep|>',
  'I love New York but not New Yorkers',
  '[CLS] Quel temps fait-il ? [SEP]',
  'fill   [MASK] here',
  // edges
  '',
  ' ',
  '日本語のテキスト',
  'emoji 😀👍🏽 and symbols ∑∞',
  'ﬁnance ﬂow',
  'Ｆｕｌｌｗｉｄｔｈ ＡＢＣ １２３',
  'cafe\u0301 vs café, A\u0300 and Ａ\u0301',
  'a\u00a0b\u202fc\u3000d',
  'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',
  '\'s \'re \'ve CAPS\'S \'LL',
  'numbers 1234567 and 3.14159, well-known state-of-the-art',
  'under_score snake_case-kebab-case...!!! ???',
  // marks and number forms: word characters, accents to strip, token boundaries
  '\ufe0cNew York, New York\u0952 \u094f\u011bReading \u303a\u24fb \u246d\u1172 a\u20f0b',
  // punctuation of newer Unicode versions
  'a\u2e42b a\u2e43b a\u061db a\u2e4fb \ud836\ude87x',
  // case: final capital sigma, dotted capital I
  'ΟΔΟΣ ΚΑΙ ΣΑΣ. İstanbul',
  // marks and compatibility forms of newer Unicode versions
  'e\u0301 a\u0afab a\u07fdb a\u1df6b \u{1F16A}\u{1F16C} \u{1FBF8}\u32ff \u{10789}x \u{11938}',
  // characters whose category changed in later Unicode versions
  'a\u166Da a\u{111C9}a a\u1CF2a a\u1CF3a',
];

// Random texts from a fixed seed: corpus words, added tokens and awkward characters mixed.
function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6D2B79F5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = mulberry32(20260612);
const words = readFileSync(join(here, 'corpus.txt'), 'utf8').split(/\s+/).filter(Boolean);
const extras = ['<s>', '</s>', '<unk>', '<|fr|>', '<|sep|>', '<|begin|>', '[CLS]', '[MASK]', 'naïve',
  'New York', ' ', '  ', '\t', '\n', '\u00a0', '\u3000', '\u0301', 'e\u0301', '😀', '👍🏽', '漢字',
  'ﬁ', 'Ａ', '１２', '€', '—', '«', '»', '\'s', '\'LL', '...', '-', '_', '123456', '½', 'Σίσυφος',
  'İ', 'ß', 'Ⅻ', '\u200d', '\ufeff'];
for (let n = 0; n < 24; n++) {
  const parts = [];
  const count = 3 + Math.floor(random() * 12);
  for (let k = 0; k < count; k++) {
    const pool = random() < 0.6 ? words : extras;
    parts.push(pool[Math.floor(random() * pool.length)]);
    if (random() < 0.7) parts.push(' ');
  }
  texts.push(parts.join(''));
}

const goldens = [];
for (const file of files) {
  const tokenizer = Tokenizer.fromFile(join(here, file));
  for (const text of texts) {
    const plain = await tokenizer.encode(text, null, { addSpecialTokens: false });
    const special = await tokenizer.encode(text, null, { addSpecialTokens: true });
    const ids = plain.getIds();
    goldens.push({
      file, text, ids,
      ids_with_special: special.getIds(),
      decoded: await tokenizer.decode(ids, true),
      decoded_with_special: await tokenizer.decode(special.getIds(), false),
    });
  }
}
// Where the Metaspace "first" scheme sees the start of the text, after normalizers.
const startFiles = ['strip_prepend', 'prepend_strip', 'prepend_replace', 'replace_runs',
  'replace_grow_shrink', 'accents', 'decomposed_replace', 'charsmap_removal'];
const startTexts = ['ab', '  ab', 'aab', 'aaab', 'bab', 'abc', 'e\u0301ab', '\u0301ab', '\u0001ab',
  '\u0001\u0001b', ' \u0001a'];
for (const name of startFiles) {
  const file = `start_${name}.json`;
  const tokenizer = Tokenizer.fromFile(join(here, file));
  for (const text of startTexts) {
    const ids = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds();
    goldens.push({ file, text, ids, ids_with_special: ids,
      decoded: await tokenizer.decode(ids, true), decoded_with_special: await tokenizer.decode(ids, false) });
  }
}

// Decoding of arbitrary id sequences (broken byte sequences, specials anywhere), both ways.
const decodes = [];
for (const file of files) {
  const tokenizer = Tokenizer.fromFile(join(here, file));
  const size = tokenizer.getVocabSize(true);
  for (let k = 0; k < 12; k++) {
    const ids = [];
    for (let i = Math.floor(random() * 12); i > 0; i--) ids.push(Math.floor(random() * size));
    decodes.push({ file, ids, vocab_size: size, skipped: await tokenizer.decode(ids, true),
      kept: await tokenizer.decode(ids, false) });
  }
}
writeFileSync(join(here, 'decode_goldens.json'),
  '[\n' + decodes.map((d) => JSON.stringify(d)).join(',\n') + '\n]\n');

const lines = goldens.map((g) => JSON.stringify(g));
writeFileSync(join(here, 'goldens.json'), '[\n' + lines.join(',\n') + '\n]\n');
console.log(`goldens.json: ${goldens.length} cases`);
