// scripts/main-job's arguments: each bad argument or bad model file is refused with its one line
// and status, a refused model stops the run before anything is recorded, and nothing of the run
// keeps running or stays behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { assertNothingLeft, mainJob, workingFolder } from './main-job-run.mjs';

const here = workingFolder();
fs.writeFileSync(path.join(here, 'empty.bin'), '');
fs.mkdirSync(path.join(here, 'models'));
const usage = /^Usage: scripts\/main-job/m;
const refusedBy = (file) => new RegExp(`^main-job: the inference helper refused the model ${file.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}: "MODEL_LOAD_FAILED"`, 'm');

// args, status, what standard error says; relative paths are taken from the folder run in.
const refusals = [
  ['an unknown option', ['--frobnicate'], 2, [/^main-job: unknown option: --frobnicate$/m, usage]],
  ['--model without a value', ['--model'], 2, [/^main-job: --model needs a value$/m, usage]],
  ['--model followed by an option', ['--model', '--verbose'], 2, [/^main-job: --model needs a value$/m, usage]],
  ['--sentence with an empty value', ['--sentence='], 2, [/^main-job: --sentence needs a value$/m, usage]],
  ['three positional arguments', ['a.bin', 'Hallo', 'extra'], 2, [/^main-job: too many arguments: extra$/m, usage]],
  ['the model named twice', ['--model', 'a.bin', 'b.bin'], 2, [/^main-job: the model is named twice/m, usage]],
  ['a missing model file', ['--model', 'absent.bin'], 3, [new RegExp(`^main-job: no model file at ${here}/absent\\.bin \\(no such file\\)$`, 'm')]],
  ['a folder', ['models'], 3, [new RegExp(`^main-job: ${here}/models is a folder, not a whisper.cpp model file$`, 'm')]],
  ['an empty file', ['--model=empty.bin'], 3, [refusedBy(`${here}/empty.bin`)]],
  ['a text file', ['--model', '/etc/passwd'], 3, [refusedBy('/etc/passwd')]],
];

for (const [name, args, status, patterns] of refusals) {
  test(`refuses ${name} with status ${status} and leaves nothing behind`, async () => {
    const run = await mainJob(args, here);
    assertNothingLeft(run);
    assert.equal(run.status, status, `stderr: ${run.stderr}`);
    for (const pattern of patterns) assert.match(run.stderr, pattern);
    // A refused model stops the run before anything is recorded.
    assert.doesNotMatch(run.stdout, /^(Shortcut|Capture):/m);
    assert.deepEqual(run.recordings, []);
  });
}

test('an unreadable model file is refused before anything starts', { skip: process.getuid() === 0 && 'root reads every file' }, async () => {
  const file = path.join(here, 'locked.bin');
  fs.writeFileSync(file, 'x');
  fs.chmodSync(file, 0);
  const run = await mainJob(['--model', file], here);
  assertNothingLeft(run);
  assert.equal(run.status, 3);
  assert.match(run.stderr, /^main-job: the model file .*locked\.bin cannot be read/m);
  assert.doesNotMatch(run.stdout, /^Helpers:/m);
});

test('--help prints the usage and succeeds', async () => {
  const run = await mainJob(['--help'], here);
  assertNothingLeft(run);
  assert.equal(run.status, 0);
  assert.match(run.stdout, usage);
  assert.equal(run.stderr, '');
});

