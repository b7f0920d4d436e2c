// Encode throughput of the native Hugging Face build on the same text as encode_bench.cc.
// Prints one JSON line per figure: {"name": ..., "mb_per_s": ..., "tokens": ...}, named as the
// Google Benchmark figures of ours.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const { Tokenizer } = createRequire(import.meta.url)(process.env.ORACLE);
const testdata = process.argv[2];
const text = readFileSync(join(testdata, 'corpus.txt'), 'utf8').repeat(16);
const bytes = Buffer.byteLength(text);
for (const name of ['unigram', 'unigram_bytes', 'bpe_bytelevel', 'bpe_split', 'wordlevel']) {
  const tokenizer = Tokenizer.fromFile(join(testdata, `${name}.json`));
  let tokens = 0;
  for (let i = 0; i < 3; i++) tokens = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds().length;
  let runs = 0;
  const start = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < 1.5 || runs < 5) {
    await tokenizer.encode(text, null, { addSpecialTokens: false });
    runs++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  console.log(JSON.stringify({ name: `BM_Encode/${name}`, mb_per_s: (bytes * runs) / elapsed / 1e6, tokens }));
}
// One line per call, each call awaited (as one caller encoding sentence after sentence).
const lines = text.split('\n');
for (const name of ['unigram', 'bpe_bytelevel']) {
  const tokenizer = Tokenizer.fromFile(join(testdata, `${name}.json`));
  let runs = 0, tokens = 0, elapsed = 0;
  const start = process.hrtime.bigint();
  while (elapsed < 1.5 || runs < 3) {
    tokens = 0;
    for (const line of lines) tokens += (await tokenizer.encode(line, null, { addSpecialTokens: false })).getIds().length;
    runs++;
    elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  }
  console.log(JSON.stringify({ name: `BM_EncodeLines/${name}`, mb_per_s: (bytes * runs) / elapsed / 1e6, tokens }));
}
