// Each step of scripts/main-job.mjs against stand-in helpers: a step that does not get what it
// awaits fails at once with the frame that came instead, or with why none came; the other steps
// do not run, and both helpers end.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.join(here, '..', 'main-job.mjs');
const standIn = path.join(here, 'stand-in-helper.mjs');

// A tenth of a second of silence, as 16 kHz mono 16-bit PCM.
function spokenFile(folder) {
  const file = path.join(folder, 'spoken.wav');
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + 3200, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24); header.writeUInt32LE(32000, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(3200, 40);
  fs.writeFileSync(file, Buffer.concat([header, Buffer.alloc(3200)]));
  return file;
}

// One run with the stand-ins; its own process group tells whether anything of it still runs.
function run(fault) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'main-job-steps-'));
  const child = spawn(process.execPath, [script, '--inference', standIn, '--system', standIn, '--model', 'model.bin',
    '--spoken', spokenFile(folder), '--sentence', 'Hallo Welt', '--work', folder, '--run', folder], {
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, NORVEL2_STAND_IN_FAULT: fault },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, 60_000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      let groupAlive = true;
      try { process.kill(-child.pid, 0); } catch (error) { groupAlive = error.code !== 'ESRCH'; }
      if (groupAlive) try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      fs.rmSync(folder, { recursive: true, force: true });
      resolve({ status, signal, stdout, stderr, groupAlive });
    });
  });
}

const refusal = (what) => `Error {"code":"STAND_IN_REFUSAL","message":"refused ${what}"}`;
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// fault, status, the line that says why, the last step that still ran
const cases = [
  ['', 0, /^Result: +the dictation went through/m, 'Field text'],
  ['system:hello:error', 1, new RegExp(`^Helpers: +FAILED: ${escape(refusal('hello'))}$`, 'm'), null],
  ['inference:ClockSync:error', 1, new RegExp(`^Clocks: +FAILED: inference: ${escape(refusal('ClockSync'))}$`, 'm'), 'Desktop'],
  ['inference:LoadModel:failed', 1, /^Model: +FAILED: ModelProgress \{"modelId":"main-job","state":"failed","progress":1\}$/m, 'Clocks'],
  ['system:CaptureTarget:error', 1, new RegExp(`^Target: +FAILED: ${escape(refusal('CaptureTarget'))}$`, 'm'), 'Shortcut'],
  ['inference:Transcribe:exit', 1,
    /^Transcript: +FAILED: the inference helper ended \(status 5\) before "TranscriptionResult"; its last diagnostic lines: stand-in inference: ended at Transcribe$/m,
    'Capture'],
  // A refused paste is answered by the request's own id: said at once, not after the outcome's 30 s.
  ['system:PasteText:error', 1, new RegExp(`^Paste: +FAILED: ${escape(refusal('PasteText'))}$`, 'm'), 'Transcript'],
  ['system:verification:unobserved', 1, /^Verification: +FAILED: DictatedTextVerification \{"pasteId":"[0-9A-F-]{36}","result":"unobserved"\}$/m, 'Paste'],
];
const steps = ['Helpers', 'Desktop', 'Clocks', 'Model load', 'Shortcut', 'Target', 'Capture', 'Transcript', 'Paste', 'Verification', 'Field text'];

for (const [fault, status, why, lastStep] of cases) {
  test(`${fault || 'no fault'}: status ${status}, the reason, no later step, both helpers ended`, async () => {
    const result = await run(fault);
    assert.equal(result.signal, null, 'hung past its deadline');
    assert.equal(result.groupAlive, false, 'a helper of the run is still alive');
    assert.equal(result.status, status, result.stdout + result.stderr);
    assert.match(result.stdout, why);
    const ran = steps.filter((step) => new RegExp(`^${step}: +(?! |FAILED)`, 'm').test(result.stdout));
    assert.equal(ran.at(-1) ?? null, lastStep, result.stdout);
    assert.equal(result.stderr, '');
  });
}

test('a refused model ends the run with status 3 and its line on standard error', async () => {
  const result = await run('inference:LoadModel:error');
  assert.equal(result.groupAlive, false, 'a helper of the run is still alive');
  assert.equal(result.status, 3, result.stdout + result.stderr);
  assert.equal(result.stderr, `main-job: the inference helper refused the model model.bin: ${refusal('LoadModel').replace(/^Error \{"code":"(\w+)","message":"([^"]*)"\}$/, '"$1" ($2)')}\n`);
  assert.doesNotMatch(result.stdout, /^(Model load|Shortcut|Result):/m);
});
