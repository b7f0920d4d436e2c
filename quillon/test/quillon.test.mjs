// The real quillon binary over a table of argument lists: exit status, standard output and
// standard error, with the JSON parsed by node's own parser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, openSync, closeSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const quillon = process.env.QUILLON;
const home = mkdtempSync(join(tmpdir(), 'quillon-'));
const usage =
  'usage: quillon app-group-container <identifier> | sandbox-check | sandbox-exec <program> ' +
  '[args...] | windows-user-ident | appcontainer-exec [--shutdown-on-input-close] ' +
  '<read-only-root> <read-write-root> <program> [args...] | windows-read-file-no-follow ' +
  '<path> <max-bytes>';

function run(args, env = {}, stdio) {
  const result = spawnSync(quillon, args, {
    env: { HOME: home, ...env },
    encoding: 'utf8',
    stdio,
  });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

test('each command line ends with its message and exit status', () => {
  const sandbox = 'sandbox execution is unsupported on this platform';
  const appcontainer = 'AppContainer execution is unsupported on this platform';
  const cases = [
    { args: [], error: usage },
    { args: ['unknown'], error: usage },
    { args: ['APP-GROUP-CONTAINER', 'group.x'], error: usage },
    { args: ['app-group-container'], error: usage },
    { args: ['app-group-container', 'a', 'b'], error: usage },
    { args: ['app-group-container', ''], error: 'App Group identifier cannot be empty' },
    { args: ['app-group-container', 'a/b'], error: 'failed to resolve App Group container' },
    { args: ['app-group-container', '..'], error: 'failed to resolve App Group container' },
    { args: ['sandbox-check'], error: sandbox },
    { args: ['sandbox-check', 'extra'], error: usage },
    { args: ['sandbox-exec'], error: sandbox },
    { args: ['sandbox-exec', '/bin/true', '-x'], error: sandbox },
    { args: ['appcontainer-exec'], error: appcontainer },
    { args: ['appcontainer-exec', '--shutdown-on-input-close', 'ro', 'rw', 'prog'], error: appcontainer },
    { args: ['windows-read-file-no-follow'], error: 'Windows no-follow reads are unsupported on this platform' },
    { args: ['windows-user-ident'], error: 'Windows user identity is unavailable on this platform' },
    { args: ['windows-user-ident', 'x'], error: usage },
  ];
  for (const { args, error } of cases) {
    const r = run(args);
    assert.deepEqual(r, { status: 1, stdout: '', stderr: `${error}\n` }, JSON.stringify(args));
  }
});

test('app-group-container prints one JSON line naming the container', () => {
  const r = run(['app-group-container', 'group.com.example.app']);
  assert.equal(r.status, 0);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout.split('\n').length, 2, 'exactly one line');
  assert.deepEqual(JSON.parse(r.stdout), {
    value: join(home, '.local/share/group-containers/group.com.example.app'),
  });
});

test('XDG_DATA_HOME wins when absolute, and awkward characters survive the JSON', () => {
  const dataHome = join(home, 'data "quoted" \\ back\ttab');
  const r = run(['app-group-container', 'grüppe'], { XDG_DATA_HOME: dataHome });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { value: `${dataHome}/group-containers/grüppe` });

  const relative = run(['app-group-container', 'g'], { XDG_DATA_HOME: 'relative' });
  assert.deepEqual(JSON.parse(relative.stdout), {
    value: join(home, '.local/share/group-containers/g'),
  });
});

test('an identifier longer than a file name may be is refused', () => {
  // NAME_MAX counts bytes: 85 three-byte characters are 255 of them.
  const rows = [
    ['g'.repeat(255), true],
    ['€'.repeat(85), true],
    ['g'.repeat(256), false],
    ['€'.repeat(86), false],
    // The longest argument a process may be given.
    ['g'.repeat(131071), false],
  ];
  for (const [identifier, resolves] of rows) {
    const r = run(['app-group-container', identifier]);
    const what = `${Buffer.byteLength(identifier)} bytes`;
    if (resolves) {
      assert.equal(r.status, 0, `${what}: ${r.stderr}`);
      assert.deepEqual(JSON.parse(r.stdout), {
        value: join(home, '.local/share/group-containers', identifier),
      }, what);
    } else {
      assert.deepEqual(r, { status: 1, stdout: '', stderr: 'failed to resolve App Group container\n' },
        what);
    }
  }
});

test('without an absolute base directory the lookup fails', () => {
  const r = run(['app-group-container', 'g'], { HOME: 'relative', XDG_DATA_HOME: '' });
  assert.deepEqual(r, { status: 1, stdout: '', stderr: 'failed to resolve App Group container\n' });
});

test('a failed write is reported, not taken for success', () => {
  const full = openSync('/dev/full', 'w');
  try {
    const r = run(['app-group-container', 'g'], {}, ['ignore', full, 'pipe']);
    assert.equal(r.status, 1);
    assert.equal(r.stderr, 'failed to write App Group container path\n');
  } finally {
    closeSync(full);
  }
});

test.after(() => rmSync(home, { recursive: true, force: true }));
