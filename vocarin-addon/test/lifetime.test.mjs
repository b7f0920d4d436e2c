// Lifetimes: objects collected with work outstanding, environments torn down mid-finish,
// callbacks that throw. Each case runs in a child node so that a crash is seen as one.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import test from 'node:test';

import { loaderPath, parakeetBundle, runNode } from './helpers.mjs';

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
  // The stream's queued audio is still processed and its results delivered; then nothing holds
  // the event loop: the process leaves on its own.
  const child = runNode(SAMPLES + `
    let results = 0;
    let collected = false;
    const registry = new FinalizationRegistry(() => { collected = true; });
    (() => {
      const engine = new AsrEngine();
      engine.load({ model_path: parakeetBundle });
      engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 500 } }, (r) => {
        if (r.type !== 'incremental') throw new Error('unexpected ' + r.type);
        results++;
      });
      push(engine, samples);
      registry.register(engine, 'engine');
    })();
    for (let i = 0; i < 5; i++) global.gc();
    setTimeout(() => { global.gc(); console.log('done', collected, results > 0); }, 200);
  `, { args: ['--expose-gc'] });
  ok(child);
  assert.equal(child.stdout, 'done true true\n', child.stderr);
  assert.doesNotMatch(child.stderr, /Vocarin bindings/);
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

test('a callback that throws a value of any kind is logged with the text of that value', () => {
  // [what the callback throws (a JavaScript expression), the text logged after the prefix]
  const rows = [
    ['42', '42'],
    ["'str'", 'str'],
    ['null', 'null'],
    ['undefined', 'undefined'],
    ['10n', '10'],
    ["Symbol('tag')", 'Symbol(tag)'],
    ["new RangeError('range boom')", 'range boom'],
    ["{ message: 'plain object' }", 'plain object'],
    ['{ toString() { return "own text"; } }', 'own text'],
    ["{ toString() { throw new Error('toString boom'); } }", '[object]'],
    ["Object.defineProperty(new Error('x'), 'message', { get() { throw 1; } })", '[object]'],
    ["new Proxy({}, { get() { throw new Error('trap'); } })", '[object]'],
  ];
  const child = runNode(`
    const thrown = [${rows.map(([expression]) => `() => (${expression})`).join(', ')}];
    const engine = new AsrEngine();
    engine.load({ model_path: parakeetBundle });
    let calls = 0;
    engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 80, left_context_ms: 0,
      right_context_ms: 0 } }, () => { throw thrown[calls++ % thrown.length](); });
    for (let i = 0; i < 2 * thrown.length + 4; i++) {
      engine.streamAddAudioChunk({ audio: { data: new Float32Array(1280), sample_rate: 16000 } });
    }
    engine.streamFinish({ mode: 0 }).then((r) => console.log('finished', r.code, calls > thrown.length));
  `);
  ok(child);
  assert.equal(child.stdout, 'finished 0 true\n', child.stderr);
  const logged = child.stderr.match(/^\[Vocarin bindings\] JavaScript callback threw: .*$/gm)
    .map((line) => line.slice('[Vocarin bindings] JavaScript callback threw: '.length));
  assert.deepEqual(logged.slice(0, rows.length), rows.map(([, text]) => text));
  assert.doesNotMatch(child.stderr, /Uncaught|Warning/);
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

test('streamFinish from a getter while streamInit reads its configuration, with the pool busy', () => {
  // The stream is not open until streamInit returns: a finish asked for meanwhile answers at
  // once, whether the start then fails, is refused or opens the stream, and never touches the
  // stream's function. The pool's only thread is held by a long transcription, so a finish
  // queued on it would run after streamInit had already settled the stream.
  const child = runNode(`process.env.UV_THREADPOOL_SIZE = '1';\n` + SAMPLES + `
    (async () => {
      const engine = new AsrEngine();
      engine.load({ model_path: parakeetBundle });
      const long = new Float32Array(samples.length * 8);
      for (let i = 0; i < 8; i++) long.set(samples, i * samples.length);
      let transcribed = false;
      const transcription = engine.transcribe({ type: 'pcm', data: long, sample_rate: 16000 }, {},
        () => {}, () => {}).then(() => { transcribed = true; });
      const rows = [
        // [name, what the getter answers after asking for the finish, streamInit's outcome]
        ['the getter throws', () => { throw new RangeError('getter boom'); }, 'throws getter boom'],
        ['a bad configuration', () => ({ type: 'nothing' }), 'throws Unsupported processor type'],
        ['the library refuses', () => ({ type: 'native' }), 'code 1'],
        ['the stream opens', () => ({ type: 'full_buffer', transcribe_cadence_ms: 200 }), 'code 0'],
      ];
      for (const [name, answer, expected] of rows) {
        let finish;
        let outcome;
        try {
          const r = engine.streamInit({ get processor_params() {
            finish = engine.streamFinish({ mode: 1 });
            return answer();
          } }, () => {});
          outcome = 'code ' + r.code;
        } catch (e) {
          outcome = 'throws ' + e.message;
        }
        const finished = await finish;
        console.log(name, outcome.startsWith(expected), finished.code, finished.message, transcribed);
        if (outcome === 'code 0') {
          push(engine, samples);
          console.log(name, 'then finished', (await engine.streamFinish({ mode: 1 })).code);
        }
      }
      await transcription;
    })();
  `);
  ok(child);
  assert.equal(child.stdout, [
    'the getter throws true 1 Stream not initialized false',
    'a bad configuration true 1 Stream not initialized false',
    'the library refuses true 1 Stream not initialized false',
    'the stream opens true 1 Stream not initialized false',
    'the stream opens then finished 0',
    '',
  ].join('\n'), child.stderr);
});

test('100,000 throwing stream deliveries: each is logged, resident memory stays bounded', () => {
  // Four streams deliver to callbacks that always throw; audio is fed only as fast as results
  // come, so that the queued audio stays small. Growth is measured after a warm-up, against a
  // bound far below what keeping anything per delivery would cost (80,000 deliveries).
  const source = `
    const { AsrEngine } = require(${JSON.stringify(loaderPath)});
    const silence = new Float32Array(1280);
    const target = 100000;
    let delivered = 0;
    let warm = 0;
    const engines = Array.from({ length: 4 }, () => {
      const engine = new AsrEngine();
      engine.load({ model_path: ${JSON.stringify(parakeetBundle)} });
      const r = engine.streamInit({ processor_params: { type: 'parakeet', chunk_ms: 80,
        left_context_ms: 0, right_context_ms: 0 } }, () => {
        delivered++;
        throw new Error('stream boom');
      });
      if (r.code !== 0) throw new Error(r.message);
      return engine;
    });
    // Resident memory outside the JavaScript heap, whose size the collector chooses.
    const native = () => { const m = process.memoryUsage(); return m.rss - m.heapTotal; };
    let pushed = 0;
    (async () => {
      while (delivered < target) {
        while (pushed - delivered < 400 && pushed < target) {
          for (const engine of engines) engine.streamAddAudioChunk({ audio: { data: silence, sample_rate: 16000 } });
          pushed += engines.length;
        }
        await new Promise((resolve) => setImmediate(resolve));
        if (!warm && delivered >= 30000) {
          global.gc();
          warm = native();
        }
      }
      await Promise.all(engines.map((e) => e.streamFinish({ mode: 0 })));
      global.gc();
      const growth = (native() - warm) / 1048576;
      console.log(JSON.stringify({ delivered: delivered >= target, growth: Math.round(growth * 10) / 10 }));
    })();
  `;
  // One allocator arena, and no sanitizer quarantine: freed memory is reused, not kept aside.
  const env = { ...process.env, MALLOC_ARENA_MAX: '1' };
  if (env.ASAN_OPTIONS !== undefined) env.ASAN_OPTIONS += ':quarantine_size_mb=0:thread_local_quarantine_size_kb=0';
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', source], {
    encoding: 'utf8', env, timeout: 120_000, maxBuffer: 256 * 1048576,
  });
  ok(child);
  const { delivered, growth } = JSON.parse(child.stdout);
  assert.equal(delivered, true);
  const logged = child.stderr.match(/^\[Vocarin bindings\] JavaScript callback threw: stream boom$/gm) ?? [];
  assert.ok(logged.length >= 100000, `${logged.length} lines`);
  assert.ok(growth < 6, `resident memory grew by ${growth} MiB`);
});
