// Prediction paths of the add-on, each against what the same run can do without it:
//   1. outputs delivered per second, the stand-in generating with no delay, against a bare
//      thread-safe-function echo of the same count (the floor for any streaming add-on);
//   2. memory while a slow consumer lets outputs queue up, per queued output;
//   3. the cost of one predict() call with a full version-2 options object (conversion and
//      queuing), against a structuredClone of the same object.
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(import.meta.url);
const { Harlow } = require('../index.js');
const { echo } = require(join(process.env.LOCAL_BUILD_DIR, 'harlow-addon', 'harlow_tsfn_echo.node'));

const dir = mkdtempSync(join(tmpdir(), 'harlow-bench-'));
function modelFile(name, reply) {
  const path = join(dir, `${name}.json`);
  writeFileSync(path, JSON.stringify({ harlow_standin_model: 1, kind: 'main', reply }));
  return path;
}

const OUTPUTS = 200_000;
const harlow = new Harlow(1);
harlow.loadModel(modelFile('long', 'a'.repeat(OUTPUTS)));

async function predictRate() {
  let seen = 0;
  const start = process.hrtime.bigint();
  await harlow.predict({ prompt: '' }, {}, {}, () => { seen++; }, () => {});
  return seen / (Number(process.hrtime.bigint() - start) / 1e9);
}

async function echoRate() {
  let seen = 0;
  const start = process.hrtime.bigint();
  await echo(OUTPUTS + 1, () => { seen++; });
  return seen / (Number(process.hrtime.bigint() - start) / 1e9);
}

async function best(fn, rounds = 3) {
  let top = 0;
  for (let i = 0; i < rounds; i++) top = Math.max(top, await fn());
  return top;
}

const ours = await best(predictRate);
const theirs = await best(echoRate);
console.log(`outputs delivered: ${(ours / 1e6).toFixed(2)} M/s vs bare thread-safe echo ` +
  `${(theirs / 1e6).toFixed(2)} M/s, ratio ${(ours / theirs).toFixed(2)}`);

// A consumer that needs 20 µs per output while the engine produces with no delay: outputs
// queue up. Peak RSS above the start, per output, for two prediction lengths.
async function queuedBytes(count) {
  const slow = new Harlow(1);
  slow.loadModel(modelFile(`slow-${count}`, 'b'.repeat(count)));
  global.gc?.();
  const base = process.memoryUsage().rss;
  let peak = base;
  await slow.predict({ prompt: '' }, {}, {}, () => {
    const until = process.hrtime.bigint() + 20_000n;
    while (process.hrtime.bigint() < until);
    peak = Math.max(peak, process.memoryUsage.rss());
  }, () => {});
  return (peak - base) / count;
}
for (const count of [20_000, 80_000]) {
  console.log(`slow consumer, ${count} outputs: peak ${(await queuedBytes(count)).toFixed(0)} ` +
    'bytes per queued output (queue unbounded by design: the engine never waits)');
}

// One predict() call with every version-2 option, the engine answering at once.
const options = {
  version: 2, n_threads: 4, n_predict: 0, n_keep: 0, input_prefix: '<s>', input_suffix: '</s>',
  memory_f16: true, interactive: false, multiline_input: false, antiprompt: ['User:', 'System:'],
  tool_call_stop_strings: ['</tool>'],
  sampling: { seed: 42, nProbs: 0, minKeep: 1, topK: 40, topP: 0.9, minP: 0.05, typicalP: 1,
    temp: 0.7, repeatPenalty: 1.1, repeatLastN: 64, frequencyPenalty: 0, presencePenalty: 0,
    mirostat: 0, mirostatTau: 5, mirostatEta: 0.1, logitBias: { 15: -100, 42: 2.5 },
    structuredOutput: { constraintType: 1, constraint: '{"type":"object"}' } },
  samplingSwitches: [{ id: 'think', startStrings: ['<think>'], endStrings: ['</think>'],
    samplingParams: { temp: 0.2, topK: 10 } }],
  lazyGrammar: { triggers: ['{'], grammar: 'root ::= object' },
  speculativeDecoding: { enabled: true, nDraftExact: 4, nDraftMin: 2, nDraftMax: 8, nReuse: 1, minP: 0.5 },
};
const config = { prompt_cache_all: false, context_overflow_policy: 1, session_id: 's', request_id: 'r' };
const quick = new Harlow(1);
quick.loadModel(modelFile('empty', ''));
async function callCost(calls) {
  const pending = [];
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) {
    pending.push(quick.predict({ prompt: 'hi' }, options, config, () => {}, () => {}));
  }
  const ns = Number(process.hrtime.bigint() - start) / calls;
  await Promise.all(pending);
  return ns;
}
function cloneCost(calls) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) structuredClone(options);
  return Number(process.hrtime.bigint() - start) / calls;
}
let call = Infinity;
let clone = Infinity;
for (let round = 0; round < 5; round++) {
  call = Math.min(call, await callCost(2000));
  clone = Math.min(clone, cloneCost(2000));
}
console.log(`predict() call, full v2 options: ${(call / 1000).toFixed(1)} µs vs structuredClone ` +
  `of the options ${(clone / 1000).toFixed(1)} µs, ratio ${(call / clone).toFixed(2)}`);
