// One dictation on the simulated desktop, played the way the application's main process plays
// it: both helpers over newline-delimited JSON, the desktop driven through the system helper's
// test-only control socket. Called by scripts/main-job, which checks the user's arguments,
// builds the programs and speaks the sentence:
//
//   node scripts/main-job.mjs --inference PROGRAM --system PROGRAM --model FILE --spoken WAV
//                             --sentence TEXT --work FOLDER --run FOLDER [--verbose]
//
// Steps: start both helpers and load the model; a text application with an empty focused field
// in front; anchor the clocks; press the record shortcut; capture the target; feed the recording
// through the simulated microphone and collect the capture blocks into
// <run folder>/audio/<session id>/audio.wav; "Transcribe"; "PasteText" into the application in
// front; read the field. One summary line per step goes to standard output; every frame and
// every diagnostic line of the helpers goes to <run folder>/main-job.log (and, with --verbose,
// to standard output as well).
//
// Exit status: 0 when the paste succeeded, the verification confirmed it and the field shows
// the transcript; 3 when the inference helper refused the model (nothing was recorded); 1 when
// any other step failed, an empty transcript included (there is nothing to paste, so the
// dictation did not go through). Both helpers have ended whenever this process ends.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { parseArgs } from 'node:util';

const { values: options } = parseArgs({
  options: {
    inference: { type: 'string' }, system: { type: 'string' }, model: { type: 'string' },
    spoken: { type: 'string' }, sentence: { type: 'string' }, work: { type: 'string' }, run: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});
for (const name of ['inference', 'system', 'model', 'spoken', 'sentence', 'work', 'run']) {
  if (!options[name]) { process.stderr.write(`main-job.mjs: --${name} is required (scripts/main-job passes it)\n`); process.exit(2); }
}

const audioFolder = path.join(options.run, 'audio');
const sessionID = randomUUID().toUpperCase();
const targetPid = 42424;  // the simulated text application's process id
const controlPath = path.join(options.work, 'desktop-control');
const started = process.hrtime.bigint();

// Written synchronously, so the log is complete whatever way the process ends.
const logFile = fs.openSync(path.join(options.run, 'main-job.log'), 'a');
function log(text) {
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  fs.writeSync(logFile, `${seconds.toFixed(3).padStart(8)} ${text}\n`);
}
function say(label, text) {
  const line = label ? `${`${label}:`.padEnd(14)}${text}` : text;
  log(`| ${line}`);
  process.stdout.write(`${line}\n`);
}
function detail(text) {
  log(text);
  if (options.verbose) process.stdout.write(`${text}\n`);
}

// A step that did not do its part: the run stops there and says so.
class StepFailed extends Error {
  constructor(step, reason, status = 1) { super(reason); this.step = step; this.status = status; }
}

// Waits for what an event may bring: each wait has a deadline, and every event looks again.
class Waiters {
  constructor() { this.checks = new Set(); }
  wake() { for (const check of [...this.checks]) check(); }
  // The first value `look` returns other than undefined; undefined at the deadline.
  until(look, seconds) {
    return new Promise((resolve) => {
      let timer;
      const finish = (value) => { clearTimeout(timer); this.checks.delete(check); resolve(value); };
      const check = () => { const value = look(); if (value !== undefined) finish(value); };
      this.checks.add(check);
      timer = setTimeout(() => finish(undefined), seconds * 1000);
      check();
    });
  }
}

class Helper {
  constructor(name, program, args, env = {}) {
    this.name = name;
    this.frames = [];
    this.waiting = new Waiters();
    this.stderrLines = [];
    this.ended = false;
    this.child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.ended = true;
        this.exitStatus = signal ? `signal ${signal}` : `status ${code}`;
        detail(`${this.name} ended (${this.exitStatus})`);
        this.waiting.wake();
        resolve();
      });
    });
    this.child.on('error', (error) => { detail(`${this.name}: ${error.message}`); });
    // A helper that ended has closed its input; a late write must not end this process.
    this.child.stdin.on('error', () => {});
    this.readLines(this.child.stdout, (line) => {
      detail(`${this.name} <- ${line}`);
      try {
        this.frames.push(JSON.parse(line));
      } catch {
        detail(`${this.name}: a line that is not JSON was skipped`);
      }
      this.waiting.wake();
    });
    this.readLines(this.child.stderr, (line) => {
      this.stderrLines.push(line);
      detail(`${this.name} (diagnostic) ${line}`);
    });
  }
  readLines(stream, take) {
    let buffer = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      buffer += chunk;
      for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
        take(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
      }
    });
  }
  send(type, payload, requestId) {
    const frame = { protocolVersion: 1, helperInstanceId: this.instance, messageType: type, payload };
    if (requestId !== undefined) frame.requestId = requestId;
    const line = JSON.stringify(frame);
    detail(`${this.name} -> ${line}`);
    if (!this.ended) this.child.stdin.write(line + '\n');
  }
  // The first frame (from the start) that `match` accepts, removed from the list; null at the
  // deadline or once the helper has ended without sending one.
  async next(match, seconds = 30) {
    const frame = await this.waiting.until(() => {
      const index = this.frames.findIndex(match);
      if (index >= 0) return this.frames.splice(index, 1)[0];
      return this.ended ? null : undefined;
    }, seconds);
    return frame ?? null;
  }
  reply(requestId, seconds) { return this.next((f) => f.requestId === requestId, seconds); }
  // One step of the dictation: waits for the frame `match` picks (by default the answer to the
  // request `id`) and returns it when it is what the step awaited: a frame of type `answer`, or
  // one `accept` takes. Otherwise the step fails and says what came instead; `explain` puts that
  // into the step's own sentence.
  async expect(step, { id, match = (f) => f.requestId === id, answer, accept = (f) => f.messageType === answer,
    what = `"${answer}"`, seconds = 10, explain = (instead) => instead }) {
    const frame = await this.next(match, seconds);
    if (frame && accept(frame)) return frame;
    throw new StepFailed(step, explain(this.unexpected(frame, what, seconds)));
  }
  // Sends a request, then awaits its answer as `expect` does.
  request(step, type, payload, id, awaited) {
    this.send(type, payload, id);
    return this.expect(step, { id, ...awaited });
  }
  // What came instead of the awaited frame: the frame itself, or why none came.
  unexpected(frame, what, seconds) {
    return frame ? `${frame.messageType} ${JSON.stringify(frame.payload)}` : this.silence(what, seconds);
  }
  // Why no answer came: the helper ended, or it stayed silent.
  silence(what, seconds) {
    if (!this.ended) return `no ${what} within ${seconds} s`;
    const said = this.stderrLines.slice(-3).join(' | ');
    return `the ${this.name} helper ended (${this.exitStatus}) before ${what}${said ? `; its last diagnostic lines: ${said}` : ''}`;
  }
  async stop(seconds) {
    if (!this.ended && this.instance) this.send('Shutdown', {}, 'bye');
    else if (!this.ended) this.child.stdin.end();
    if (!await this.waiting.until(() => this.ended || undefined, seconds)) {
      detail(`${this.name} did not end within ${seconds} s of "Shutdown": killed`);
      this.child.kill('SIGKILL');
      await this.exited;
      return false;
    }
    return true;
  }
}

class Control {
  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.waiting = new Waiters();
    this.closed = false;
    socket.setEncoding('utf8');
    socket.on('data', (data) => { this.buffer += data; this.waiting.wake(); });
    socket.on('close', () => { this.closed = true; this.waiting.wake(); });
    socket.on('error', () => {});
  }
  // The system helper creates the socket once it runs; it is asked again until then.
  static connect(file, seconds = 10) {
    const deadline = Date.now() + seconds * 1000;
    return new Promise((resolve, reject) => {
      const attempt = () => {
        const socket = net.createConnection(file);
        socket.once('connect', () => resolve(new Control(socket)));
        socket.once('error', (error) => {
          socket.destroy();
          if (Date.now() < deadline) setTimeout(attempt, 50);
          else reject(new StepFailed('Desktop', `no control socket at ${file}: ${error.message}`));
        });
      };
      attempt();
    });
  }
  async call(request, seconds = 10) {
    detail(`desktop -> ${JSON.stringify(request)}`);
    this.socket.write(JSON.stringify(request) + '\n');
    const line = await this.waiting.until(() => {
      const end = this.buffer.indexOf('\n');
      if (end < 0) return this.closed ? null : undefined;
      const answer = this.buffer.slice(0, end);
      this.buffer = this.buffer.slice(end + 1);
      return answer;
    }, seconds);
    if (line === undefined) throw new StepFailed('Desktop', `no answer to "${request.command}" within ${seconds} s`);
    if (line === null) throw new StepFailed('Desktop', `the control socket closed during "${request.command}"`);
    detail(`desktop <- ${line}`);
    return JSON.parse(line);
  }
  // A step on the desktop: its answer, or the step fails with what `doing` was and why.
  async perform(step, doing, request) {
    const answer = await this.call(request);
    if (!answer.ok) throw new StepFailed(step, `${doing}: ${answer.error}`);
    return answer;
  }
  close() { this.socket.destroy(); }
}

// A 16 kHz mono 16-bit WAV around raw samples.
function wav(pcm) {
  const header = Buffer.alloc(44);
  header.write('RIFF', 0); header.writeUInt32LE(36 + pcm.length, 4); header.write('WAVE', 8);
  header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24); header.writeUInt32LE(32000, 28); header.writeUInt16LE(2, 32); header.writeUInt16LE(16, 34);
  header.write('data', 36); header.writeUInt32LE(pcm.length, 40);
  return Buffer.concat([header, pcm]);
}

const helpers = [];
let control = null;

async function dictation() {
  const spokenSeconds = (fs.statSync(options.spoken).size - 44) / 32000;
  say('Spoken', `${JSON.stringify(options.sentence)} (espeak-ng, ${spokenSeconds.toFixed(1)} s)`);
  fs.mkdirSync(path.join(audioFolder, sessionID), { recursive: true });
  const recording = path.join(audioFolder, sessionID, 'audio.wav');
  const inference = new Helper('inference', options.inference, [audioFolder, String(process.pid)]);
  const system = new Helper('system', options.system, ['--typed', String(process.pid), 'main-job'],
    { NORVEL2_TEST_DESKTOP_CONTROL: controlPath });
  helpers.push(inference, system);
  for (const helper of helpers) {
    const hello = await helper.expect('Helpers', { match: () => true, answer: 'hello' });
    helper.instance = hello.helperInstanceId;
  }
  say('Helpers', 'Norvel2Inference and Norvel2Helper started, both said "hello"');

  // The model loads while the desktop is set up; its verdict is awaited before anything is recorded.
  inference.send('LoadModel', { modelId: 'main-job', engine: 'whisperCpp', path: options.model }, 'load');

  // The desktop: a text application in front with an empty focused field.
  control = await Control.connect(controlPath);
  const app = await control.perform('Desktop', 'launching the text application',
    { command: 'launchApplication', name: 'Notizen', bundleId: 'com.example.notes', pid: targetPid });
  const field = await control.perform('Desktop', 'adding the text field', { command: 'addTextField', pid: app.pid });
  say('Desktop', `"Notizen" (pid ${app.pid}) in front with an empty, focused text field`);

  // Clocks: the main process's clock is its own uptime; both helpers get an anchor.
  for (const helper of helpers) {
    const explain = (instead) => `${helper.name}: ${instead}`;
    const reply = await helper.request('Clocks', 'ClockSync', { t0: '1' }, `clock-${helper.name}`,
      { answer: 'ClockSyncReply', explain });
    await helper.request('Clocks', 'ClockSyncApply', { mainNs: String(process.hrtime.bigint()), peerNs: reply.payload.peerNs },
      `anchor-${helper.name}`, { answer: 'Ack', explain });
  }
  say('Clocks', 'both helpers anchored to this process\'s clock');

  // The verdict: "ready", or the inference helper's refusal, which ends the run with status 3.
  const loaded = await inference.expect('Model', {
    match: (f) => f.requestId === 'load' && !(f.messageType === 'ModelProgress' && f.payload.state === 'loading'),
    accept: (f) => f.messageType === 'Error' || f.payload?.state === 'ready', what: 'the model\'s verdict', seconds: 300 });
  if (loaded.messageType === 'Error') {
    throw new StepFailed('Model', `the inference helper refused the model ${options.model}: "${loaded.payload.code}" (${loaded.payload.message})`, 3);
  }
  say('Model load', 'ready');

  // Record shortcut (Control+Option+Space, toggle): the tap reports it, the main process starts.
  const shortcut = async () => {
    for (const key of [59, 58, 49]) await control.call({ command: 'pressKey', keyCode: key });
    for (const key of [49, 58, 59]) await control.call({ command: 'releaseKey', keyCode: key });
  };
  await shortcut();
  await system.expect('Shortcut', { match: (f) => f.messageType === 'KeyEvent' && f.payload.swallowed, answer: 'KeyEvent',
    seconds: 2, explain: (instead) => `the hotkey tap reported no swallowed key (${instead})` });
  say('Shortcut', 'Control+Option+Space pressed; the hotkey tap swallowed it and reported it');

  const captured = await system.request('Target', 'CaptureTarget',
    { sessionId: sessionID, contextCapture: { enabled: true, selectedText: true, cursorPosition: true, application: true } },
    'target', { answer: 'TargetCaptured' });
  const targetHandle = captured.payload.targetHandle;
  say('Target', `"${captured.payload.app?.name}" captured as the paste target`);

  system.send('StartCapture', { sessionId: sessionID, deviceLabel: '', agc: false }, 'start');
  // The user speaks: the recording reaches the simulated microphone as fast as speech does.
  await control.perform('Capture', 'feeding the simulated microphone', { command: 'feedMicrophone', wav: options.spoken });
  await system.expect('Capture', { id: 'start', answer: 'CaptureStarted' });
  await new Promise((resolve) => setTimeout(resolve, spokenSeconds * 1000 + 300));
  await shortcut();  // the second press ends the toggled recording
  await system.request('Capture', 'StopCapture', { sessionId: sessionID }, 'stop',
    { answer: 'Ack', what: 'the "StopCapture" answer', seconds: 30 });
  const blocks = system.frames.filter((f) => f.messageType === 'CaptureBlock' && f.payload.sessionId === sessionID);
  blocks.sort((a, b) => (BigInt(a.payload.timestamp) < BigInt(b.payload.timestamp) ? -1 : 1));
  const pcm = Buffer.concat(blocks.map((b) => Buffer.from(b.payload.samples, 'base64')));
  if (pcm.length === 0) throw new StepFailed('Capture', 'no "CaptureBlock" arrived: nothing was recorded');
  fs.writeFileSync(recording, wav(pcm));
  say('Capture', `${blocks.length} "CaptureBlock" frames, ${pcm.length / 2} samples (${(pcm.length / 32000).toFixed(2)} s) written to ${recording}`);

  const result = await inference.request('Transcript', 'Transcribe', { sessionId: sessionID, audioPath: recording, language: 'de' },
    'dictation', { answer: 'TranscriptionResult', seconds: 600 });
  const transcript = result.payload.text;
  const took = result.payload.durations ? ` (${(result.payload.durations.audioMs / 1000).toFixed(1)} s of audio in ${(result.payload.durations.inferenceMs / 1000).toFixed(1)} s)` : '';
  say('Transcript', `${JSON.stringify(transcript)}${took}`);
  // Nothing heard is not a dictation: there is nothing to paste, so the run says so and fails
  // instead of pasting a stand-in.
  if (transcript.trim() === '') throw new StepFailed('Transcript', 'the transcript is empty: there is nothing to paste');

  // Paste into the application in front, exactly the text the inference helper returned.
  const pasteId = randomUUID().toUpperCase();
  system.send('PasteText', { pasteId, sessionId: sessionID, text: transcript, routing: 'recordingTarget', targetHandle }, 'paste');
  // Its outcome carries the paste's id; a refused request is answered by its own id.
  const outcome = await system.expect('Paste', {
    match: (f) => f.requestId === 'paste' || (f.payload?.pasteId === pasteId && ['PasteOutcome', 'PasteBlocked'].includes(f.messageType)),
    accept: (f) => f.messageType === 'PasteOutcome' && f.payload.success === true, what: '"PasteOutcome"', seconds: 30 });
  say('Paste', `"PasteOutcome" success (stage ${outcome.payload.stage}, ${Number(outcome.payload.elapsedMs).toFixed(1)} ms)`);
  await system.expect('Verification', {
    match: (f) => f.messageType === 'DictatedTextVerification' && f.payload.pasteId === pasteId,
    answer: 'DictatedTextVerification', accept: (f) => f.payload.result === 'confirmed', seconds: 15 });
  say('Verification', '"DictatedTextVerification" confirmed');
  const text = await control.perform('Field text', 'reading the field', { command: 'fieldText', field: field.field });
  say('Field text', JSON.stringify(text.text));
  if (text.text !== transcript) throw new StepFailed('Field text', `the field shows ${JSON.stringify(text.text)}, not the transcript ${JSON.stringify(transcript)}`);

  system.send('ReleaseTarget', { sessionId: sessionID }, 'release');
  await system.reply('release', 10);
}

// Both helpers end on every path, so nothing of this run stays behind.
async function stopHelpers() {
  const clean = await Promise.all(helpers.map((helper) => helper.stop(15)));
  control?.close();
  return clean.every(Boolean);
}

async function main() {
  let status = 0;
  try {
    await dictation();
  } catch (error) {
    if (!(error instanceof StepFailed)) throw error;
    status = error.status;
    log(`| ${error.step}: FAILED: ${error.message}`);
    if (interrupted) {
      // The user stopped the run; what failed after that is only in the log.
    } else if (status === 3) {
      process.stderr.write(`main-job: ${error.message}\n`);
    } else {
      process.stdout.write(`${`${error.step}:`.padEnd(14)}FAILED: ${error.message}\n`);
    }
  }
  const clean = await stopHelpers();
  if (!clean) {
    say('Shutdown', 'FAILED: a helper did not end after "Shutdown" and was killed');
    status ||= 1;
  }
  if (interrupted) return 130;
  if (status === 0) say('Result', 'the dictation went through: the field shows the transcript the inference helper returned');
  else if (status !== 3) say('Result', 'the dictation did not go through (see the failed step above)');
  return status;
}

let interrupted = false;
process.on('SIGINT', () => {
  if (interrupted) return;
  interrupted = true;
  process.stderr.write('main-job: interrupted; ending both helpers\n');
  stopHelpers().catch(() => {});
});

// Logged when nothing is left to wait for, so the log shows how long the end took.
process.on('exit', (code) => log(`main-job.mjs ends with status ${code}`));

main().then(
  (status) => { process.exitCode = status; },
  async (error) => {
    process.stderr.write(`main-job: ${error.stack || error}\n`);
    await stopHelpers().catch(() => {});
    process.exitCode = 1;
  });
