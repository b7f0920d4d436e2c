// libvocarin's model runtime: the example host loads the bundled Parakeet TDT model directory
// (the scripted reference program and a SentencePiece tokenizer) through ExecuTorchEngine,
// warms it up, and transcribes a bundled WAV into timed segments with their tokens.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';

export async function run({ root, buildDir }) {
  const testdata = join(root, 'vocarin', 'src', 'executorch', 'src', 'testdata', 'parakeet');
  const bundle = join(testdata, 'bundle');
  const wav = join(testdata, 'speech.wav');
  console.log(`model directory: ${bundle}`);
  console.log(`audio:           ${wav}`);
  // The runtime's own log lines go to stderr; the transcript to stdout.
  const out = execFileSync(join(buildDir, 'vocarin', 'vocarin_transcribe'), [bundle, wav], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  process.stdout.write(out);
}
