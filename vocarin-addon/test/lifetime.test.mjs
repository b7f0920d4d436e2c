// Lifetimes: objects collected with work outstanding, environments torn down mid-finish,
// callbacks that throw. Each case runs in a child node so that a crash is seen as one.
import assert from 'node:assert/strict';
import test from 'node:test';

import { runNode } from './helpers.mjs';

const SAMPLES = `
const { readFileSync } = require('node:fs');
const wav = readFileSync(require('node:path').join(parakeetBundle, '..', 'speech.wav'));
const pcm = new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length));
const samples = Float32Array.from(pcm, (v) => v / 32768);
const push = (engine, data) => {
  for (let i = 0; i < data.length; i += 1600) {
    const r = engine.streamAddAudioChunk({ audio: { data: data.subarray(i, i + 1600), sample_rate: 16000 } });
    if (r.code !== 0) throw new Error(r.message);
  }
};
`;

function ok(child) {
  assert.equal(child.signal, null, child.stderr);
  assert.equal(child.status, 0, child.stderr);
}

test('an object collected with an open stream stops it without a finish', () => {
  const child = runNode(SAMPLES + `
    let results = 0;
    (() => {
      const engine = new AsrEngine();
      engine.load({ model_path: parakeetBundle });
      engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500 } }, () => { results++; });
      push(engine, samples);
    })();
    for (let i = 0; i < 5; i++) global.gc();
    setTimeout(() => { global.gc(); console.log('done', results >= 0); }, 200);
  `, { args: ['--expose-gc'] });
  ok(child);
  assert.match(child.stdout, /done true/);
});

test('an object with a pending transcription or finish is kept until it settles', () => {
  const child = runNode(SAMPLES + `
    const pending = [];
    let segments = 0;
    for (let i = 0; i < 4; i++) {
      const engine = new AsrEngine();
      engine.load({ model_path: parakeetBundle });
      pending.push(engine.transcribe({ type: 'pcm', data: samples, sample_rate: 16000 }, {},
                                     () => { segments++; }, () => {}).then((v) => v.result.code));
      const other = new AsrEngine();
      other.load({ model_path: parakeetBundle });
      other.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 500 } }, () => {});
      push(other, samples);
      pending.push(other.streamFinish({ mode: 1 }).then((r) => r.code));
    }
    const timer = setInterval(() => global.gc(), 1);
    global.gc();
    Promise.all(pending).then((codes) => {
      clearInterval(timer);
      global.gc();
      console.log('codes', codes.join(','), segments > 0);
    });
  `, { args: ['--expose-gc'] });
  ok(child);
  assert.match(child.stdout, /codes 0,0,0,0,0,0,0,0 true/);
});

test('terminating a worker thread during a finish neither hangs nor aborts', () => {
  const child = runNode(`
    const { Worker } = require('node:worker_threads');
    const body = ${JSON.stringify(SAMPLES)} + \`
      const { parentPort } = require('node:worker_threads');
      const engine = new AsrEngine();
      engine.load({ model_path: parakeetBundle });
      engine.streamInit({ processor_params: { type: 'full_buffer', transcribe_cadence_ms: 200 } }, () => {
        const until = Date.now() + 2;
        while (Date.now() < until);
      });
      push(engine, samples);
      push(engine, samples);
      engine.streamFinish({ mode: 1 });
      engine.transcribe({ type: 'pcm', data: samples, sample_rate: 16000 }, {}, () => {}, () => {});
      parentPort.postMessage('finishing');
    \`;
    let rounds = 0;
    function round() {
      const worker = new Worker(\`const loaderPath = \${JSON.stringify(loaderPath)};
        const parakeetBundle = \${JSON.stringify(parakeetBundle)};
        const { AsrEngine } = require(loaderPath);\` + body, { eval: true });
      worker.on('message', () => setTimeout(() => worker.terminate(), rounds * 7 % 40));
      worker.on('exit', () => { if (++rounds < 6) round(); else console.log('rounds', rounds); });
      worker.on('error', (e) => { console.error(e); process.exitCode = 3; });
    }
    round();
  `);
  ok(child);
  assert.match(child.stdout, /rounds 6/);
});

test('a throwing callback is logged and later deliveries still run', () => {
  const child = runNode(SAMPLES + `
    (async () => {
      const engine = new AsrEngine();
      engine.load({ model_path: parakeetBundle });
      let segments = 0;
      const value = await engine.transcribe({ type: 'pcm', data: samples, sample_rate: 16000 }, {},
        () => { segments++; throw new Error('segment boom'); }, () => { throw new Error('progress boom'); });
      let results = 0;
      engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500 } }, () => {
        results++;
        throw new RangeError('stream boom');
      });
      push(engine, samples);
      const finished = await engine.streamFinish({ mode: 1 });
      await new Promise((resolve) => setTimeout(resolve, 20));
      console.log('after', value.result.code, segments > 1, finished.code, results > 1);
    })();
  `);
  ok(child);
  assert.match(child.stdout, /after 0 true 0 true/);
  for (const text of ['segment boom', 'progress boom', 'stream boom']) {
    assert.match(child.stderr, new RegExp(`^\\[Vocarin bindings\\] .*${text}`, 'm'));
  }
  assert.doesNotMatch(child.stderr, /Warning|Uncaught/);
});

test('two environments keep their own class', () => {
  const child = runNode(`
    const { Worker } = require('node:worker_threads');
    const src = \`const { AsrEngine } = require(\${JSON.stringify(loaderPath)});
      require('node:worker_threads').parentPort.postMessage(typeof new AsrEngine().load);\`;
    let done = 0;
    for (let i = 0; i < 3; i++) {
      const w = new Worker(src, { eval: true });
      w.on('message', (m) => { if (m !== 'function') process.exitCode = 4; });
      w.on('exit', () => {
        if (++done === 3) {
          // The main environment's class still constructs after the workers' environments ended.
          const e = new AsrEngine();
          console.log('main', e.load({ model_path: parakeetBundle }).code);
        }
      });
    }
  `);
  ok(child);
  assert.match(child.stdout, /main 0/);
});
