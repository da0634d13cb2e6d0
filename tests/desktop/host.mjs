// The desktop test program (tests/desktop/host) in a home of its own, with its requests and answers
// (see desktop_host.cpp), for the node tests of this folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const hostPath = path.join(binaryDir, 'tests', 'desktop', 'desktop_host');
const programPath = path.join(binaryDir, 'quillovoice');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The test program in a home of its own, with its requests and answers (see desktop_host.cpp).
// `extraEnv` adds to (or replaces in) its environment, e.g. a session bus of the test's own;
// `files` are written into the home before it starts, by their paths in it (e.g.
// 'config/gtk-3.0/settings.ini').
export function startHost(extraEnv = {}, files = {}) {
  return startIn(hostPath, extraEnv, files);
}

// The program itself (build/quillovoice), in a home of its own as startHost makes it; its log is in
// `stdout`, it ends on SIGTERM (stopHost sends it) and it takes no requests. `run.start(args)` is a
// later start of the program in the same home, answered with its exit status.
export function startProgram(extraEnv = {}) {
  const run = startIn(programPath, extraEnv, {});
  run.start = (args = []) => new Promise((resolve) => {
    spawn(programPath, args, { env: run.env, stdio: 'ignore' }).on('exit', (code, signal) => resolve({ code, signal }));
  });
  return run;
}

function startIn(file, extraEnv, files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-desktop-'));
  const dirs = ['data', 'config', 'cache', 'run'].map((d) => path.join(root, d));
  for (const dir of dirs) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  const [data, config, cache, runtime] = dirs;
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: cache,
    XDG_RUNTIME_DIR: runtime, QUILLOVOICE_API_URL: 'http://127.0.0.1:9' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(env, extraEnv);
  const child = spawn(file, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { child, root, env, stdout: '', stderr: '', exit: null };
  child.stdout.on('data', (chunk) => { run.stdout += chunk; });
  child.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    resolve(run.exit);
  }));
  let consumed = 0;
  run.request = async (line) => {
    child.stdin.write(line + '\n');
    const answer = await waitFor(() => {
      if (run.exit) throw new Error(`the host ended: ${JSON.stringify(run.exit)}\n${run.stderr}`);
      const lines = run.stdout.slice(consumed).split('\n');
      const end = lines.findIndex((l) => l === '@ok' || l.startsWith('@error'));
      if (end < 0) return null;
      consumed += lines.slice(0, end + 1).join('\n').length + 1;
      return lines.slice(0, end + 1).filter((l) => l.startsWith('@'));
    }, `an answer to ${line.slice(0, 80)}`);
    const last = answer[answer.length - 1];
    if (last !== '@ok') throw new Error(last);
    return answer.slice(0, -1);
  };
  // The value of a script in a window's page (one line of script, JSON-valued).
  run.eval = async (label, script) => {
    const lines = await run.request(`eval ${label} ${script.replace(/\n\s*/g, ' ')}`);
    return JSON.parse(lines[0].replace(/^@result /, ''));
  };
  run.records = async () => (await run.request('records')).map((l) => l.replace(/^@record /, ''));
  return run;
}

// Waits until the main page shows the version, which get_version fills over the bridge: the page,
// its script and the bridge all work then.
export async function mainPageReady(host) {
  await waitFor(async () => {
    try {
      return (await host.eval('main', "document.querySelector('.version-text').textContent")) === 'v1.0.31';
    } catch {
      return false;
    }
  }, 'the main page with its version', 60000);
}

// Waits until the main page's start-up has asked for the Vezov window's visibility once its
// sign-in check is done (on the login view: hidden), its last step that touches that window: a
// test that shows the window after this is not overtaken by the page's own hide.
export async function mainPageSettled(host) {
  await mainPageReady(host);
  await waitFor(async () => {
    const records = await host.records();
    const ready = records.indexOf('invoke mark_auth_ready');
    return ready >= 0 && records.slice(ready).some((r) => r === 'invoke hide_quillo_bar' || r === 'invoke show_quillo_bar');
  }, "the main page's start-up", 60000);
}

// Ends the program through the end of its input (the program itself: SIGTERM), and removes its home.
export async function stopHost(host) {
  if (host.exit === null) {
    if (host.start) host.child.kill('SIGTERM');
    else host.child.stdin.end();
  }
  await Promise.race([host.exited, sleep(10000)]);
  if (host.exit === null) host.child.kill('SIGKILL');
  // The web processes may still be writing their caches after the program ends: a home left behind
  // in the temporary folder is no failure of the test.
  try {
    fs.rmSync(host.root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (error) {
    console.error(`stopHost: ${host.root} left behind: ${error.message}`);
  }
}
