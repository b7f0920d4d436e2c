// Speaking: starting segments, reading their audio, waiting for them, cancelling, disposing,
// and the failures each of these reports.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Cantrel, loaded, manifest, readAll, runNode, segment, settle } from './helpers.mjs';

describe('a segment from start to end', () => {
  test('startSegment, readNextAudio until null, waitForCompletion', async () => {
    const engine = await loaded();
    assert.equal(await engine.startSegment(segment()), true);
    const chunks = await readAll(engine);
    assert.ok(chunks.length > 0);
    for (const chunk of chunks) {
      assert.ok(chunk instanceof Float32Array && chunk.length > 0);
      assert.ok(chunk.every(Number.isFinite));
    }
    const samples = chunks.reduce((n, c) => n + c.length, 0);
    const done = await engine.waitForCompletion();
    assert.deepEqual(Object.keys(done), ['cancelled', 'producedSamples']);
    assert.deepEqual(done, { cancelled: false, producedSamples: samples });
    // The finished segment stays current.
    assert.equal(await engine.readNextAudio(), null);
    assert.deepEqual(await engine.waitForCompletion(), done);
    // The next segment may start now.
    assert.equal(await engine.startSegment(segment()), true);
    assert.ok((await readAll(engine)).length > 0);
  });

  test('chunks are copies in memory V8 owns', async () => {
    const engine = await loaded();
    await engine.startSegment(segment());
    const chunk = await engine.readNextAudio();
    assert.equal(chunk.byteOffset, 0);
    assert.equal(chunk.buffer.byteLength, chunk.byteLength);
    structuredClone(chunk.buffer, { transfer: [chunk.buffer] });  // external buffers refuse this
    engine.cancel();
    await engine.waitForCompletion();
  });

  test('blank text, or text that normalises to nothing, resolves false and keeps the segment', async () => {
    const engine = await loaded();
    await engine.startSegment(segment());
    const first = await readAll(engine);
    for (const text of ['', ' \t\n\u3000', '   ']) {
      assert.equal(await engine.startSegment(segment({ text })), false, JSON.stringify(text));
      assert.equal(await engine.readNextAudio(), null);
    }
    assert.equal((await engine.waitForCompletion()).producedSamples, first.reduce((n, c) => n + c.length, 0));
  });

  test('language: null speaks the text as given, a padded upper-case code normalises', async () => {
    // A segment's audio follows how its text splits into sentences, so it tells which text was
    // spoken: raw, "Capt. Smith" and "ana@correo.es" break a sentence where their rewritten
    // forms do not. Two threads sum in either order: equal audio is equal to within 1e-3.
    const engine = await loaded();
    const speak = async (text, language) => {
      assert.equal(await engine.startSegment(segment({ text, language })), true, `${text} in ${language}`);
      return (await readAll(engine)).flatMap((c) => [...c]);
    };
    const close = (a, b) => a.length === b.length && a.every((v, i) => Math.abs(v - b[i]) < 1e-3);
    const mail = 'Mail ana@correo.es now.';
    const rows = [
      // [language, text, the text (spoken without normalisation) it must sound like]
      [null, 'Capt. Smith is here.', 'Capt. Smith is here.'],
      [' EN ', 'Capt. Smith is here.', 'Captain Smith is here.'],
      ['en', mail, 'Mail ana at correo dot E-S now.'],
      // Abbreviations are English only.
      ['fr', 'Capt. Smith is here.', 'Capt. Smith is here.'],
      ['fr', mail, 'Mail ana at correo now.'],
      ['de', mail, 'Mail ana at correo now.'],
      ['es', mail, 'Mail ana at correo now.'],
      ['pt', mail, 'Mail ana at correo now.'],
    ];
    for (const [language, text, like] of rows) {
      assert.ok(close(await speak(text, language), await speak(like, null)), `${text} in ${language} as ${like}`);
    }
    assert.ok(!close(await speak(mail, null), await speak(mail, 'en')), 'normalisation changes the audio');
  });
});

describe('refusals', () => {
  const busy = { message: 'Engine is busy', code: 'GenericFailure' };

  test('a second startSegment before the first settles throws "Engine is busy" at once', async () => {
    // The first start's body takes about a millisecond. Waking its thread may deschedule this one
    // until the body has ended (then the second start meets the running segment, "Generation
    // already active"): try a few times.
    for (let attempt = 0; attempt < 10; attempt++) {
      const engine = await loaded();
      const first = engine.startSegment(segment({ text: 'The quiet fox sees a tree. '.repeat(50) }));
      let second;
      try {
        second = settle(engine.startSegment(segment()));
      } catch (error) {
        assert.deepEqual([error.message, error.code], [busy.message, busy.code]);
      }
      assert.equal(await first, true);
      if (second !== undefined) assert.equal((await second).error?.message, 'Generation already active');
      engine.cancel();
      await engine.waitForCompletion();
      if (second === undefined) return;
    }
    assert.fail('no second start came while the first ran');
  });

  test('a load while a segment start is in progress rejects "Engine is busy"', async () => {
    // The start's body may end before the next statement runs when this thread is descheduled
    // between the two calls (then the load meets the loaded model): try a few times.
    for (let attempt = 0; attempt < 10; attempt++) {
      const engine = await loaded();
      const start = engine.startSegment(segment());
      const { error } = await settle(engine.load(manifest(), 'cpu', 1));
      assert.equal(await start, true);
      engine.cancel();
      await engine.waitForCompletion();
      if (error?.message === 'Model already loaded') continue;
      assert.deepEqual([error?.message, error?.code], [busy.message, busy.code]);
      return;
    }
    assert.fail('no load came while a segment start was in progress');
  });

  test('"Generation already active" until the segment has ended', async () => {
    const engine = await loaded('full-budget.json');
    await engine.startSegment(segment());
    await assert.rejects(engine.startSegment(segment()), { message: 'Generation already active', code: 'GenericFailure' });
    engine.cancel();
    assert.equal((await engine.waitForCompletion()).cancelled, true);
    assert.equal(await engine.startSegment(segment()), true);
    engine.cancel();
    await engine.waitForCompletion();
  });

  test('"Model is not loaded", "No generation is active", an unknown voice', async () => {
    const fresh = new Cantrel();
    await assert.rejects(fresh.startSegment(segment()), { message: 'Model is not loaded' });
    await assert.rejects(fresh.readNextAudio(), { message: 'No generation is active', code: 'GenericFailure' });
    await assert.rejects(fresh.waitForCompletion(), { message: 'No generation is active' });
    // The refused start gave `busy` back.
    const engine = await loaded();
    const { error } = await settle(engine.startSegment(segment({ voice: 'carol' })));
    assert.equal(error.code, 'GenericFailure');
    assert.match(error.message, /carol/);
    await assert.rejects(engine.readNextAudio(), { message: 'No generation is active' });
  });

  test('"Only one audio read may be pending"; the other read is unaffected', async () => {
    const engine = await loaded('full-budget.json');
    await engine.startSegment(segment());
    // The checks run as the calls are made: the second read is the one refused, unless the first
    // one ended before the second call (this thread descheduled between them): try a few times.
    for (let attempt = 0; ; attempt++) {
      const [first, second] = await Promise.all([settle(engine.readNextAudio()), settle(engine.readNextAudio())]);
      assert.ok(first.value instanceof Float32Array);
      if (second.value instanceof Float32Array && attempt < 10) continue;
      assert.deepEqual([second.error?.message, second.error?.code], ['Only one audio read may be pending', 'GenericFailure']);
      break;
    }
    engine.cancel();
    await engine.waitForCompletion();
  });

  test('after dispose: "Engine is disposed" thrown at once, no generation, dispose again resolves', async () => {
    const engine = await loaded();
    await engine.startSegment(segment());
    assert.equal(await engine.dispose(), undefined);
    assert.throws(() => engine.startSegment(segment()), { message: 'Engine is disposed', code: 'GenericFailure' });
    await assert.rejects(engine.load('/nowhere.json', 'cpu', 1), { message: 'Engine is disposed' });
    await assert.rejects(engine.readNextAudio(), { message: 'No generation is active' });
    await assert.rejects(engine.waitForCompletion(), { message: 'No generation is active' });
    assert.equal(engine.cancel(), undefined);
    assert.equal(await engine.dispose(), undefined);
  });
});

describe('cancellation', () => {
  test('cancel while a read is pending: the read ends the segment, the wait says cancelled', async () => {
    const engine = await loaded('full-budget.json');
    await engine.startSegment(segment());
    const read = engine.readNextAudio();
    assert.equal(engine.cancel(), undefined);
    const chunk = await read;
    // Unless the chunk was handed out before the cancel arrived, the read resolves null.
    assert.ok(chunk === null || chunk instanceof Float32Array);
    assert.equal(await engine.readNextAudio(), null);
    const done = await engine.waitForCompletion();
    assert.equal(done.cancelled, true);
    assert.ok(Number.isInteger(done.producedSamples));
  });

  test('cancel before startSegment settles: it resolves true and the segment ends at once', async () => {
    const engine = await loaded('full-budget.json');
    const started = engine.startSegment(segment());
    engine.cancel();
    assert.equal(await started, true);
    assert.equal(await engine.readNextAudio(), null);
    assert.equal((await engine.waitForCompletion()).cancelled, true);
  });

  test('dispose while a read waits: the read ends, dispose resolves after the segment', async () => {
    // A read finds a chunk at once when one is queued, so it waits only when the reader has
    // caught up with the segment: drain the queue first, and try a few times until the dispose
    // meets a waiting read. Whatever the read found, dispose resolves with the segment gone.
    const outcomes = [];
    for (let attempt = 0; attempt < 10 && !outcomes.includes(null); attempt++) {
      const engine = await loaded('full-budget.json');
      await engine.startSegment(segment());
      for (let i = 0; i < 6; i++) assert.ok((await engine.readNextAudio()) instanceof Float32Array);
      const read = engine.readNextAudio();
      assert.equal(await engine.dispose(), undefined);
      const chunk = await read;
      assert.ok(chunk === null || chunk instanceof Float32Array);
      outcomes.push(chunk);
      await assert.rejects(engine.readNextAudio(), { message: 'No generation is active' });
      await assert.rejects(engine.waitForCompletion(), { message: 'No generation is active' });
    }
    assert.ok(outcomes.includes(null), 'no dispose ended a waiting read');
  });

  test('a segment left unread does not finish until cancelled', async () => {
    const engine = await loaded('full-budget.json');
    await engine.startSegment(segment());
    const wait = engine.waitForCompletion();
    let settled = false;
    wait.then(() => { settled = true; });
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(settled, false);
    engine.cancel();
    assert.equal((await wait).cancelled, true);
  });

  // However many waits are pending, none holds a thread the reads need: more waits than the
  // blocking pool has threads must not starve the reads the segment's end waits for. In a child
  // node, so that a deadlock fails the test instead of holding it.
  test('8 to 1,000 waits at once, while reads still complete', () => {
    const child = runNode(`
      (async () => {
        for (const count of [8, 513, 1000]) {
          const engine = new Cantrel();
          await engine.load(${JSON.stringify(manifest('full-budget.json'))}, 'cpu', 2);
          await engine.startSegment(segment);
          const waits = Array.from({ length: count }, () => engine.waitForCompletion());
          // Twenty chunks are more than the segment queues: each read waits for the segment.
          let samples = 0;
          for (let i = 0; i < 20; i++) samples += (await engine.readNextAudio()).length;
          engine.cancel();
          const done = await Promise.all(waits);
          const produced = done[0].producedSamples;
          const same = done.every((d) => d.cancelled === true && d.producedSamples === produced);
          console.log(count, done.length, same, produced >= samples && samples > 0);
        }
      })();
    `, { timeout: 30_000 });
    assert.equal(child.signal, null, 'deadlocked');
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stdout, '8 8 true true\n513 513 true true\n1000 1000 true true\n');
  });
});
