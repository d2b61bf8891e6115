// Runs scripts/main-job as a user calls it, on the programs of this build (NORVEL2_MAIN_JOB_BUILD_DIR:
// its bootstrap and build are skipped), and tells what the run left behind.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'main-job');
export const buildDir = process.env.NORVEL2_MAIN_JOB_BUILD_DIR;
assert.ok(buildDir, 'NORVEL2_MAIN_JOB_BUILD_DIR names the build folder whose programs are run');

// Long enough for a loaded machine; a run that takes longer hangs.
export const deadlineSeconds = 60;

// Runs the script in a process group of its own, in `cwd`, as on a new machine: a private
// temporary folder, an empty home folder and none of a desktop session's XDG_ variables (no
// XDG_RUNTIME_DIR); `env` adds to that. Tells what the run left in those folders.
export function mainJob(args, cwd, env = {}) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'main-job-test-'));
  const scratch = path.join(tmp, 'tmp');
  const home = path.join(tmp, 'home');
  const runs = path.join(tmp, 'runs');
  fs.mkdirSync(scratch);
  fs.mkdirSync(home);
  const session = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('XDG_')));
  const child = spawn(script, args, {
    cwd,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...session, HOME: home, TMPDIR: scratch, NORVEL2_MAIN_JOB_RUNS: runs, ...env },
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => {
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch {} }, deadlineSeconds * 1000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      let groupAlive = true;
      try { process.kill(-child.pid, 0); } catch (error) { groupAlive = error.code !== 'ESRCH'; }
      if (groupAlive) try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      const leftInTmp = fs.readdirSync(scratch);
      const leftInHome = fs.readdirSync(home, { recursive: true }).sort();
      const recordings = fs.existsSync(runs)
        ? execFileSync('find', [runs, '-name', 'audio.wav'], { encoding: 'utf8' }).split('\n').filter(Boolean) : [];
      fs.rmSync(tmp, { recursive: true, force: true });
      resolve({ status, signal, stdout, stderr, groupAlive, leftInTmp, leftInHome, recordings });
    });
  });
}

// Whatever way a run ends, nothing of it keeps running or stays in the temporary folder.
export function assertNothingLeft(run) {
  assert.equal(run.signal, null, `ended by ${run.signal} (hung past ${deadlineSeconds} s?)`);
  assert.equal(run.groupAlive, false, 'a process of the run is still alive');
  assert.deepEqual(run.leftInTmp, [], 'files or sockets left in the temporary folder');
  assert.deepEqual(run.leftInHome, [], 'files left in the home folder');
}


// A folder to run in, removed when the test file ends.
export function workingFolder() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'main-job-cwd-'));
  process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}
