// The expectations of tok_test.cc, asked of the native build. Exits non-zero on a mismatch.
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const { Tokenizer } = createRequire(import.meta.url)(process.env.ORACLE);
const tokenizer = Tokenizer.fromFile(join(here, 'word_level.tokenizer.json'));

const encodes = [
  ['Hello world', [3, 4]], ['Bonjour le monde .', [5, 6, 7, 13]], ['Hallo Welt', [8, 9]],
  ['hola mundo', [10, 11]], ['Olá mundo', [12, 11]], ['hello xyz', [3, 0]], ['', []],
];
let failed = 0;
for (const [text, want] of encodes) {
  const got = (await tokenizer.encode(text, null, { addSpecialTokens: false })).getIds();
  const ok = JSON.stringify(Array.from(got)) === JSON.stringify(want);
  failed += ok ? 0 : 1;
  console.log(`${ok ? 'ok  ' : 'FAIL'} encode ${JSON.stringify(text)} -> ${JSON.stringify(Array.from(got))}`);
}
const withSpecial = (await tokenizer.encode('Hello world', null, { addSpecialTokens: true })).getIds();
console.log(`with special tokens the post-processor gives ${JSON.stringify(Array.from(withSpecial))}`);
const decoded = await tokenizer.decode([1, 3, 4, 2], true);
const ok = decoded === 'hello world';
failed += ok ? 0 : 1;
console.log(`${ok ? 'ok  ' : 'FAIL'} decode [1,3,4,2] skipping specials -> ${JSON.stringify(decoded)}`);
process.exit(failed ? 1 : 0);
