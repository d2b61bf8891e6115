#!/usr/bin/env node
// A stand-in for either helper, for tests of scripts/main-job.mjs's steps: it answers every
// request of a dictation as the real helper does, except where NORVEL2_STAND_IN_FAULT
// ("<inference|system>:<request type or control command>:<what it does>") makes it refuse
// ("error"), end with a diagnostic line ("exit") or answer otherwise ("failed", "unobserved").
import net from 'node:net';

const role = process.argv[2] === '--typed' ? 'system' : 'inference';
const [faultRole, faultAt, faultKind] = (process.env.NORVEL2_STAND_IN_FAULT ?? '').split(':');
const fault = (at) => (faultRole === role && faultAt === at ? faultKind : undefined);

function send(type, payload, requestId) {
  const frame = { protocolVersion: 1, helperInstanceId: `${role}-stand-in`, messageType: type, payload };
  if (requestId !== undefined) frame.requestId = requestId;
  process.stdout.write(`${JSON.stringify(frame)}\n`);
}
// The request's answer, unless the fault for `at` replaces it.
function answer(at, requestId, normal) {
  const kind = fault(at);
  if (kind === 'exit') {
    process.stderr.write(`stand-in ${role}: ended at ${at}\n`);
    process.exit(5);
  }
  if (kind === 'error') send('Error', { code: 'STAND_IN_REFUSAL', message: `refused ${at}` }, requestId);
  else normal(kind);
}

// Lines of a stream, one at a time.
function lines(stream, take) {
  let buffer = '';
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    buffer += chunk;
    for (let end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
      take(JSON.parse(buffer.slice(0, end)));
      buffer = buffer.slice(end + 1);
    }
  });
}

let pasted = '';
let control = null;
if (role === 'system') {
  control = net.createServer((socket) => lines(socket, (request) => {
    const reply = (fields) => socket.write(`${JSON.stringify({ ok: true, ...fields })}\n`);
    if (request.command === 'launchApplication') reply({ pid: request.pid });
    else if (request.command === 'addTextField') reply({ field: 'field-1' });
    else if (request.command === 'fieldText') reply({ text: pasted });
    else reply({});
    if (request.command === 'pressKey' && request.keyCode === 49) send('KeyEvent', { keyCode: 49, kind: 'down', swallowed: true });
  }));
  control.listen(process.env.NORVEL2_TEST_DESKTOP_CONTROL);
}
const end = () => { control?.close(); process.exit(0); };

answer('hello', undefined, () => send('hello', { platform: 'darwin' }));
process.stdin.on('end', end);
lines(process.stdin, ({ messageType: type, payload, requestId: id }) => {
  switch (type) {
    case 'ClockSync': return answer(type, id, () => send('ClockSyncReply', { t0: payload.t0, peerNs: '1000' }, id));
    case 'LoadModel':
      send('ModelProgress', { modelId: payload.modelId, state: 'loading', progress: 0 }, id);
      return answer(type, id, (kind) => send('ModelProgress', { modelId: payload.modelId, state: kind ?? 'ready', progress: 1 }, id));
    case 'CaptureTarget': return answer(type, id, () => send('TargetCaptured', { app: { name: 'Notizen' }, targetHandle: 'target-1', sessionId: payload.sessionId }, id));
    case 'StartCapture':
      return answer(type, id, () => {
        send('CaptureStarted', { sessionId: payload.sessionId }, id);
        send('CaptureBlock', { sessionId: payload.sessionId, timestamp: '1', samples: Buffer.alloc(3200).toString('base64') });
      });
    case 'Transcribe': return answer(type, id, () => send('TranscriptionResult', { sessionId: payload.sessionId, text: 'Hallo Welt' }, id));
    case 'PasteText':
      return answer(type, id, () => {
        pasted = payload.text;
        send('PasteOutcome', { pasteId: payload.pasteId, success: true, stage: 'direct', elapsedMs: 1 });
        answer('verification', id, (kind) => send('DictatedTextVerification', { pasteId: payload.pasteId, result: kind ?? 'confirmed' }));
      });
    case 'Shutdown':
      send('Ack', { command: type }, id);
      return end();
    default: return answer(type, id, () => send('Ack', { command: type }, id));
  }
});
