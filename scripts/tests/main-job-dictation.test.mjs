// The whole dictation through scripts/main-job and its verdicts: success only when the field
// shows exactly the transcript the inference helper returned; an empty transcript fails.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { assertNothingLeft, buildDir, mainJob, workingFolder } from './main-job-run.mjs';

const here = workingFolder();

test('a whole dictation pastes exactly the transcript and succeeds', async () => {
  const run = await mainJob(['--sentence', 'Hallo Welt', '--keep-recording'], here);
  assertNothingLeft(run);
  assert.equal(run.status, 0, run.stdout + run.stderr);
  const transcript = run.stdout.match(/^Transcript: +(".*?") \(/m)?.[1];
  assert.ok(transcript && transcript !== '""', run.stdout);
  assert.match(run.stdout, /^Verification: +"DictatedTextVerification" confirmed$/m);
  assert.equal(run.stdout.match(/^Field text: +(.*)$/m)?.[1], transcript);
  assert.equal(run.recordings.length, 1, 'the kept recording');
  assert.match(run.stdout, /^Recording: +kept at .*\/audio\.wav$/m);
  assert.equal(run.stderr, '');
});

test('an empty transcript is a failed dictation: nothing is pasted', async () => {
  const model = path.join(here, 'silent.bin');
  execFileSync(path.join(buildDir, 'tools', 'norvel2-make-test-model'), ['whisper-silent', model]);
  const run = await mainJob(['--model', model, '--sentence', 'Hallo'], here);
  assertNothingLeft(run);
  assert.equal(run.status, 1, run.stdout + run.stderr);
  assert.match(run.stdout, /^Transcript: +FAILED: the transcript is empty/m);
  assert.doesNotMatch(run.stdout, /^Paste:/m);
  assert.deepEqual(run.recordings, [], 'the recording is removed without --keep-recording');
  assert.match(run.stdout, /^Recording: +removed at the end/m);
});
