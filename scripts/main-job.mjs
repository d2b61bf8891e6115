// One dictation on the simulated desktop, played the way the application's main process plays
// it: both helpers over newline-delimited JSON, the desktop driven through the system helper's
// test-only control socket. Called by scripts/main-job with the built programs and a recording.
//
//   node scripts/main-job.mjs <Norvel2Inference> <Norvel2Helper> <model file> <spoken.wav> <work folder>
//
// Steps: start both helpers and a text field in front; press the record shortcut; feed the
// recording through the simulated microphone; collect the capture blocks into
// <audio folder>/<session id>/audio.wav; "Transcribe"; "PasteText" into the application in
// front; print the frames, "PasteOutcome", "DictatedTextVerification" and the field's text.
// A step whose piece the system helper does not offer yet is reported and bridged the way the
// main process could (the recording is written directly), so the rest of the road still runs.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

const [inferenceProgram, systemProgram, modelFile, spokenWav, work] = process.argv.slice(2);
const audioFolder = path.join(work, 'audio');
const sessionID = randomUUID().toUpperCase();
const targetPid = 42424;  // the simulated text application's process id
const controlPath = path.join(work, 'desktop-control');

function note(text) { process.stderr.write(`${text}\n`); }

class Helper {
  constructor(name, program, args, env = {}) {
    this.name = name;
    this.frames = [];
    this.waiters = [];
    this.stderr = '';
    this.child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    let buffer = '';
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        const frame = JSON.parse(line);
        if (!['Heartbeat', 'HelperState', 'MicSituation'].includes(frame.messageType)) console.log(`${this.name} <- ${line}`);
        this.frames.push(frame);
        this.wake();
      }
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
  }
  wake() { for (const waiter of this.waiters.splice(0)) waiter(); }
  send(type, payload, requestId) {
    const frame = { protocolVersion: 1, helperInstanceId: this.instance, messageType: type, payload };
    if (requestId !== undefined) frame.requestId = requestId;
    const line = JSON.stringify(frame);
    console.log(`${this.name} -> ${line.length > 300 ? line.slice(0, 300) + '…' : line}`);
    this.child.stdin.write(line + '\n');
  }
  // The first frame (from the start) that `match` accepts, removed from the list; null at the deadline.
  async next(match, seconds = 30) {
    const deadline = Date.now() + seconds * 1000;
    for (;;) {
      const index = this.frames.findIndex(match);
      if (index >= 0) return this.frames.splice(index, 1)[0];
      const left = deadline - Date.now();
      if (left <= 0) return null;
      await new Promise((resolve) => { this.waiters.push(resolve); setTimeout(resolve, Math.min(left, 200)); });
    }
  }
  reply(requestId, seconds) { return this.next((f) => f.requestId === requestId, seconds); }
}

class Control {
  constructor(socket) { this.socket = socket; this.buffer = ''; this.waiters = []; socket.on('data', (d) => { this.buffer += d; this.waiters.splice(0).forEach((w) => w()); }); }
  static connect(file) {
    return new Promise((resolve, reject) => {
      const attempt = (left) => {
        const socket = net.createConnection(file);
        socket.once('connect', () => resolve(new Control(socket)));
        socket.once('error', (error) => (left > 0 ? setTimeout(() => attempt(left - 1), 50) : reject(error)));
      };
      attempt(100);
    });
  }
  async call(request) {
    this.socket.write(JSON.stringify(request) + '\n');
    while (!this.buffer.includes('\n')) await new Promise((resolve) => this.waiters.push(resolve));
    const end = this.buffer.indexOf('\n');
    const answer = JSON.parse(this.buffer.slice(0, end));
    this.buffer = this.buffer.slice(end + 1);
    return answer;
  }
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

async function main() {
  fs.mkdirSync(path.join(audioFolder, sessionID), { recursive: true });
  const recording = path.join(audioFolder, sessionID, 'audio.wav');
  const inference = new Helper('inference', inferenceProgram, [audioFolder, String(process.pid)]);
  const system = new Helper('system', systemProgram, ['--typed', String(process.pid), 'main-job'],
    { NORVEL2_TEST_DESKTOP_CONTROL: controlPath });
  for (const helper of [inference, system]) {
    const hello = await helper.next(() => true, 10);
    if (!hello || hello.messageType !== 'hello') throw new Error(`${helper.name}: no hello\n${helper.stderr}`);
    helper.instance = hello.helperInstanceId;
  }

  // The desktop: a text application in front with an empty focused field.
  const control = await Control.connect(controlPath);
  const app = await control.call({ command: 'launchApplication', name: 'Notizen', bundleId: 'com.example.notes', pid: targetPid });
  if (!app.ok) throw new Error(`launching the text application: ${app.error}`);
  const field = await control.call({ command: 'addTextField', pid: app.pid });
  note(`Desktop: "Notizen" (pid ${app.pid}) in front with an empty text field.`);

  // Clocks: the main process's clock is its own uptime; both helpers get an anchor.
  for (const helper of [inference, system]) {
    helper.send('ClockSync', { t0: '1' }, `clock-${helper.name}`);
    const reply = await helper.reply(`clock-${helper.name}`, 10);
    const mainNs = String(process.hrtime.bigint());
    helper.send('ClockSyncApply', { mainNs, peerNs: reply.payload.peerNs }, `anchor-${helper.name}`);
    await helper.reply(`anchor-${helper.name}`, 10);
  }

  // The model loads while the user speaks.
  inference.send('LoadModel', { modelId: 'main-job', engine: 'whisperCpp', path: path.resolve(modelFile) }, 'load');

  // Record shortcut (Control+Option+Space, toggle): the tap reports it, the main process starts.
  const shortcut = async () => {
    for (const key of [59, 58, 49]) await control.call({ command: 'pressKey', keyCode: key });
    for (const key of [49, 58, 59]) await control.call({ command: 'releaseKey', keyCode: key });
  };
  await shortcut();
  const keyEvent = await system.next((f) => f.messageType === 'KeyEvent' && f.payload.swallowed, 2);
  system.send('CaptureTarget', { sessionId: sessionID, contextCapture: { enabled: true, selectedText: true, cursorPosition: true, application: true } }, 'target');
  const captured = await system.reply('target', 10);
  const targetHandle = captured?.payload?.targetHandle;
  system.send('StartCapture', { sessionId: sessionID, deviceLabel: '', agc: false }, 'start');
  let started = null;
  if (keyEvent) {
    // The user speaks: the recording reaches the simulated microphone as fast as speech does.
    const fed = await control.call({ command: 'feedMicrophone', wav: path.resolve(spokenWav) });
    if (!fed.ok) note(`Feeding the microphone failed: ${fed.error}`);
    started = await system.reply('start', 10);
    if (started?.messageType === 'CaptureStarted') {
      const seconds = (fs.statSync(spokenWav).size - 44) / 32000;
      await new Promise((resolve) => setTimeout(resolve, seconds * 1000 + 300));
      await shortcut();  // the second press ends the toggled recording
      system.send('StopCapture', { sessionId: sessionID }, 'stop');
      await system.reply('stop', 30);
    }
  } else {
    started = await system.reply('start', 10);
  }
  if (started?.messageType === 'CaptureStarted') {
    const blocks = system.frames.filter((f) => f.messageType === 'CaptureBlock' && f.payload.sessionId === sessionID);
    blocks.sort((a, b) => (BigInt(a.payload.timestamp) < BigInt(b.payload.timestamp) ? -1 : 1));
    const pcm = Buffer.concat(blocks.map((b) => Buffer.from(b.payload.samples, 'base64')));
    fs.writeFileSync(recording, wav(pcm));
    note(`Capture: ${blocks.length} blocks, ${pcm.length / 2} samples written to ${recording}.`);
  } else {
    note(`The system helper gave no capture (${keyEvent ? JSON.stringify(started?.payload) : 'no hotkey tap'}): the spoken recording is written as the recording instead.`);
    fs.copyFileSync(spokenWav, recording);
  }

  // Transcription.
  const progress = await inference.reply('load', 300);
  if (progress?.payload?.state !== 'ready') { await inference.next((f) => f.requestId === 'load', 300); }
  inference.send('Transcribe', { sessionId: sessionID, audioPath: recording, language: 'de' }, 'dictation');
  const result = await inference.reply('dictation', 600);
  if (!result || result.messageType !== 'TranscriptionResult') throw new Error(`the transcription failed: ${JSON.stringify(result)}`);
  const transcript = result.payload.text.trim() || '…';

  // Paste into the application in front, then wait for the verification.
  const pasteId = randomUUID().toUpperCase();
  const paste = { pasteId, sessionId: sessionID, text: transcript, routing: targetHandle ? 'recordingTarget' : 'currentForeground' };
  if (targetHandle) paste.targetHandle = targetHandle;
  system.send('PasteText', paste, 'paste');
  const outcome = await system.next((f) => f.payload?.pasteId === pasteId && ['PasteOutcome', 'PasteBlocked'].includes(f.messageType), 30);
  const verification = outcome?.messageType === 'PasteOutcome'
    ? await system.next((f) => f.messageType === 'DictatedTextVerification' && f.payload.pasteId === pasteId, 15) : null;
  const text = await control.call({ command: 'fieldText', field: field.field });

  system.send('ReleaseTarget', { sessionId: sessionID }, 'release');
  await system.reply('release', 10);
  for (const helper of [inference, system]) helper.send('Shutdown', {}, 'bye');
  await Promise.all([inference.exited, system.exited]);

  console.log('');
  console.log(`Transcript:   ${result.payload.text}`);
  console.log(`Paste:        ${outcome ? JSON.stringify(outcome.payload) : 'no answer'}`);
  console.log(`Verification: ${verification ? JSON.stringify(verification.payload) : 'none'}`);
  console.log(`Field text:   ${JSON.stringify(text.text ?? null)}`);
}

main().catch((error) => { note(String(error.stack || error)); process.exit(1); });
