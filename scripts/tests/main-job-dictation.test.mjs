// The whole dictation through scripts/main-job and its verdicts: success only when the field
// shows exactly the transcript the inference helper returned; an empty transcript fails.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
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

// The spoken sentence only goes to a file: a run in a desktop session, whose XDG_RUNTIME_DIR
// holds the user's sound server, never connects to that server or leaves anything beside it.
test('a dictation in a desktop session leaves its sound server alone', async () => {
  const runtime = fs.mkdtempSync(path.join(here, 'runtime-'));
  fs.mkdirSync(path.join(runtime, 'pulse'));
  let connections = 0;
  const soundServer = net.createServer((socket) => { connections += 1; socket.destroy(); });
  await new Promise((resolve) => soundServer.listen(path.join(runtime, 'pulse', 'native'), resolve));
  try {
    const run = await mainJob(['--sentence', 'Hallo'], here, { XDG_RUNTIME_DIR: runtime });
    assert.equal(connections, 0, 'connections to the sound server');
    assertNothingLeft(run);
    assert.equal(run.status, 0, run.stdout + run.stderr);
    assert.deepEqual(fs.readdirSync(runtime, { recursive: true }).sort(), ['pulse', 'pulse/native']);
  } finally {
    soundServer.close();
  }
});
