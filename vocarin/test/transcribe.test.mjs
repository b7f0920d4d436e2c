// The example host on files that are not WAV recordings: each ends with exit status 1 and a line
// naming the file, never an abort, and none blocks (a FIFO has no writer).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { test } from 'node:test';

import { floatWav } from './wav_bytes.mjs';

const host = join(resolve(process.env.LOCAL_BUILD_DIR ?? '../build/default'), 'vocarin',
  'vocarin_transcribe');
const testdata = resolve('src/executorch/src/testdata/parakeet');
const bundle = join(testdata, 'bundle');
// The host is an instrumented program with its own sanitizer runtime: the runtime that the
// sanitized build preloads into node would be a second one.
const env = { ...process.env };
delete env.LD_PRELOAD;

test('vocarin_transcribe refuses what is not a regular WAV file of bounded size', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vocarin-transcribe-'));
  try {
    const fifo = join(dir, 'fifo.wav');
    execFileSync('mkfifo', [fifo]);
    const sparse = join(dir, 'sparse.wav');
    writeFileSync(sparse, '');
    truncateSync(sparse, 2 ** 30 + 1);
    const zero = join(dir, 'zero.wav');
    symlinkSync('/dev/zero', zero);
    const rows = [
      // [what, path, message]
      ['a directory', dir, `cannot read ${dir}: is a directory, not a regular file`],
      ['a FIFO', fifo, `cannot read ${fifo}: is a FIFO, not a regular file`],
      ['a link to /dev/zero', zero, `cannot read ${zero}: is a character device, not a regular file`],
      ['a sparse file past the bound', sparse, `cannot read ${sparse}: is larger than 1073741824 bytes`],
      ['a missing file', join(dir, 'none.wav'), `cannot read ${join(dir, 'none.wav')}: No such file or directory`],
    ];
    for (const [what, path, message] of rows) {
      const child = spawnSync(host, [bundle, path], { encoding: 'utf8', timeout: 30_000, env });
      assert.equal(child.signal, null, `${what}: ended by ${child.signal}`);
      assert.equal(child.status, 1, `${what}: ${child.stderr}`);
      assert.equal(child.stderr.trim().split('\n').at(-1), message, what);
    }
    const spoken = spawnSync(host, [bundle, join(testdata, 'speech.wav')], { encoding: 'utf8', timeout: 60_000, env });
    assert.equal(spoken.status, 0, spoken.stderr);
    assert.match(spoken.stdout, /\[ *\d+ ms - *\d+ ms\] /);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('vocarin_transcribe refuses recordings of samples no recording holds', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vocarin-transcribe-'));
  const rule = 'a recording must hold finite samples of magnitude at most 2147483648';
  try {
    const rows = [
      // [value, how the message shows it]
      [NaN, 'NaN'],
      [Infinity, 'infinite'],
      [-Infinity, 'infinite'],
      [3e38, '3e+38'],
    ];
    for (const [value, shown] of rows) {
      const path = join(dir, `${value}.wav`);
      writeFileSync(path, floatWav(new Float32Array(16000).fill(value)));
      const child = spawnSync(host, [bundle, path], { encoding: 'utf8', timeout: 30_000, env });
      assert.equal(child.signal, null, `${value}: ended by ${child.signal}`);
      assert.equal(child.status, 1, `${value}: ${child.stdout}`);
      assert.equal(child.stderr.trim().split('\n').at(-1),
        `transcribe: Invalid WAV buffer: sample 0 of 16000 is ${shown}; ${rule}`, String(value));
      assert.doesNotMatch(child.stdout, /progress 1\.0/, String(value));
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
