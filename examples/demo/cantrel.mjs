// The speech-synthesis add-on: the JavaScript class Cantrel loads a bundle made from the tiny
// test checkpoint, speaks one sentence segment by segment, reads the audio chunk by chunk and
// writes it as a 16-bit mono WAV. The checkpoint's weights are random: the WAV is noise.
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

function wav(samples, rate) {
  const out = Buffer.alloc(44 + samples.length * 2);
  out.write('RIFF', 0);
  out.writeUInt32LE(36 + samples.length * 2, 4);
  out.write('WAVEfmt ', 8);
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20);  // PCM
  out.writeUInt16LE(1, 22);  // mono
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36);
  out.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((s, i) => out.writeInt16LE(Math.round(Math.max(-1, Math.min(1, s)) * 32767), 44 + i * 2));
  return out;
}

export async function run({ root, buildDir }) {
  process.env.LOCAL_BUILD_DIR ??= buildDir;
  const { Cantrel, inspectAddon } = createRequire(import.meta.url)(join(root, 'cantrel-addon', 'index.js'));
  const { makeBundles } = await import(pathToFileURL(join(root, 'cantrel-addon', 'test', 'testdata', 'make_bundles.mjs')));
  const out = join(buildDir, 'cantrel-addon', 'demo');
  mkdirSync(out, { recursive: true });
  // The variant that runs each segment's whole frame budget, so that there is audio to hear.
  const manifest = join(makeBundles(out), 'full-budget.json');
  const info = inspectAddon();
  console.log(`add-on:   api ${info.apiVersion}, engine ${info.engineVersion}, devices ${info.devices.join(', ')}`);
  console.log(`manifest: ${manifest}`);

  const engine = new Cantrel();
  const loaded = await engine.load(manifest, 'cpu', 2);
  console.log(`loaded:   ${loaded.checkpointId} at ${loaded.sampleRate} Hz, voices ${loaded.voices.map((v) => v.id).join(', ')}`);

  const sentence = 'Hello from the speech add-on, speaking one segment at a time, chunk by chunk.';
  const samples = [];
  for (const text of sentence.split(', ')) {
    await engine.startSegment({ text, voice: loaded.defaultVoice, seed: 42, language: 'en' });
    let chunks = 0;
    for (let chunk; (chunk = await engine.readNextAudio()) !== null; chunks++) samples.push(...chunk);
    const { cancelled, producedSamples } = await engine.waitForCompletion();
    console.log(`  "${text}": ${chunks} chunks, ${producedSamples} samples${cancelled ? ' (cancelled)' : ''}`);
  }
  await engine.dispose();

  const file = join(out, 'cantrel-demo.wav');
  writeFileSync(file, wav(samples, loaded.sampleRate));
  console.log(`wrote ${file}: ${samples.length} samples, ${(samples.length / loaded.sampleRate).toFixed(2)} s`);
  console.log('The tiny checkpoint has random weights, so this WAV is noise, not speech.');
}
