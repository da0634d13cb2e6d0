// Five dictations through the Vezov window on an X desktop with a window manager (with-xvfb.sh
// --wm; QUILLO_XVFB_COMPOSITOR=none leaves out the compositing manager): the test program, signed
// in, against dev-services (scripted speech answers) and the virtual microphone. Each dictation
// starts from the hands-free toggle (as the tray menu's) and ends with a click on the pill's stop
// button. After each the window is back to its resting look (its pixels compared with the ones
// before the first, the page's own state read), and so after a speech service that dies mid-stream
// (dev-services killed) and after a start that fails (the sound server gone). Without a compositor
// the window beneath shows around the pill (the window is shaped), also once a compositor has come
// and gone. Pictures are kept in this test's build folder as pulse-dictations-<compositor>-*.png,
// the program's log beside them.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';

import { mainPageSettled, sleep, startHost, stopHost, waitFor } from './host.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const sourceDir = process.env.QUILLO_SOURCE_DIR ?? path.resolve('../..');
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const composited = process.env.QUILLO_XVFB_COMPOSITOR !== 'none';
const shotPrefix = path.join(binaryDir, 'tests', 'desktop', `pulse-dictations-${composited ? 'composited' : 'bare'}`);

const screen = { width: 1400, height: 900 };  // with-xvfb.sh's screen
const beneathColour = '33aa55';
const rest = { width: 120, height: 80 };
const expanded = { width: 248, height: 30 };

const probe = (...args) => execFileSync(probePath, args, { encoding: 'utf8', maxBuffer: 1 << 24 }).trim();
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

let runtimeDir;
let services;
let host;
let beneath;
const micEnv = () => ({ ...process.env, HOME: runtimeDir, XDG_RUNTIME_DIR: runtimeDir });
const speak = (words) => execFileSync('bash', [path.join(sourceDir, 'scripts', 'virtual-mic.sh'), words],
  { env: micEnv(), stdio: 'ignore' });

// The place where the window of `size` sits (centred, 8 pixels above the screen's bottom).
const placeOf = (size) => ({ x: (screen.width - size.width) / 2, y: screen.height - size.height - 8 });

// The test program's windows as X has them.
function programWindows() {
  let ids = [];
  try {
    ids = xdotool('search', '--pid', String(host.child.pid)).split('\n').filter(Boolean);
  } catch {
    return [];
  }
  return ids.map((id) => {
    const [x, y, width, height, viewable] = probe('geometry', id).split(' ').map(Number);
    return { id, x, y, width, height, viewable: viewable === 1 };
  });
}
const barWindow = (size) =>
  programWindows().find((w) => w.width === size.width && w.height === size.height && w.viewable) ?? null;
// Waits for the Vezov window of `size`; a failure names the windows seen.
const waitForBar = (size, what, timeoutMs = 15000) => waitFor(() => barWindow(size), what, timeoutMs)
  .catch((error) => { throw new Error(`${error.message}; windows: ${JSON.stringify(programWindows())}`); });

// The screen's pixels over the resting window, as "rrggbb" words.
function restPixels(file) {
  const { x, y } = placeOf(rest);
  return probe('region', String(x), String(y), String(rest.width), String(rest.height), ...(file ? [file] : []))
    .split(' ');
}
const differing = (a, b) => a.filter((p, i) => p !== b[i]).length;

// What the page itself holds: the pill's look and whether its collapse is still under way.
const pageState = () => host.eval('quillo-bar', `(() => {
  const pill = document.getElementById('pill');
  return { expanded: pill.classList.contains('expanded'), hidden: pill.classList.contains('hidden-now'),
    hinted: document.getElementById('pill-wrap').classList.contains('hinted'),
    label: document.getElementById('label').textContent, timer: document.getElementById('timer').textContent };
})()`);
const atRest = { expanded: false, hidden: false, hinted: false, label: '', timer: '' };
// Points of the resting window around the pill and its hint.
const aroundPill = [[10, 10], [110, 40], [60, 45], [40, 70], [80, 70]];

const startsFailed = () => (host.stdout.match(/Dictation start failed/g) ?? []).length;

before(async () => {
  runtimeDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-pulse-mic-'));
  fs.chmodSync(runtimeDir, 0o700);
  execFileSync('bash', [path.join(sourceDir, 'scripts', 'virtual-mic.sh'), '--setup'], { env: micEnv(), stdio: 'ignore' });
  // In a temporary folder of the test's own: dev-services killed mid-dictation leaves its release
  // folder there.
  services = spawn(path.join(binaryDir, 'dev-services'), ['--scripted'],
    { env: { ...process.env, TMPDIR: runtimeDir }, stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  services.stdout.on('data', (chunk) => { said += chunk; });
  const api = await waitFor(() => /^web service:\s+(\S+)/m.exec(said)?.[1], 'dev-services');
  host = startHost({ QUILLOVOICE_API_URL: api, XDG_RUNTIME_DIR: runtimeDir });
  await mainPageSettled(host);
  await host.request('sign_in');
  beneath = spawn(probePath, ['window', 'Beneath', `${screen.width}x400+0+${screen.height - 400}`, beneathColour,
    'undecorated'], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  beneath.stdout.on('data', (chunk) => { out += chunk; });
  beneath.id = await waitFor(() => /^ready (\d+)/m.exec(out)?.[1], 'the window beneath');
});

after(async () => {
  if (host) {
    await stopHost(host);
    fs.writeFileSync(`${shotPrefix}.log`, host.stdout);
  }
  beneath?.stdin.end();
  services?.kill();
  try {
    execFileSync('pulseaudio', ['--kill'], { env: micEnv(), stdio: 'ignore' });
  } catch {
    // no server left
  }
  fs.rmSync(runtimeDir, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

async function invokeFromMain(command) {
  await host.eval('main', `window.__answer = null; window.__QUILLO__.invoke(${JSON.stringify(command)}, {})
    .then((v) => { window.__answer = { ok: v }; }, (e) => { window.__answer = { error: String(e) }; }); 0`);
  return waitFor(() => host.eval('main', 'window.__answer'), `the answer to ${command}`);
}

// Waits for the page at rest and, given a reference, the window's pixels as they were at rest.
async function backAtRest(reference, what) {
  let state = null;
  let diff = null;
  await waitFor(async () => {
    state = await pageState();
    if (!isDeepStrictEqual(state, atRest) || !barWindow(rest)) return false;
    if (!reference) return true;
    diff = differing(restPixels(), reference);
    return diff === 0;
  }, `${what}: the resting look`, 15000).catch((error) => {
    restPixels(`${shotPrefix}-failed.png`);
    throw new Error(`${error.message}; the page: ${JSON.stringify(state)}, ${diff} pixels differ; windows: ${JSON.stringify(programWindows())}`);
  });
}

// The program's last log lines, for a failure's message.
const logTail = () => host.stdout.split('\n').filter((l) => l && !l.startsWith('@')).slice(-30).join('\n');

test('five dictations each end with the Vezov window at rest, and so do a dropped speech service and a failed start', async (t) => {
  try {
    await fiveDictations(t);
  } catch (error) {
    error.message += `\nthe program's log:\n${logTail()}`;
    throw error;
  }
});

async function fiveDictations(t) {
  assert.deepEqual(await invokeFromMain('show_quillo_bar'), { ok: null });
  await waitForBar(rest, 'the Vezov window', 30000);
  // The colour beneath in front of the main window (the Vezov window stays above both).
  xdotool('windowraise', beneath.id);
  await waitFor(async () => (await pageState().catch(() => null))?.label === '', 'the Vezov page');
  xdotool('mousemove', '5', '5');
  // The resting pill over the colour beneath, once it is drawn and still.
  let reference = null;
  await waitFor(async () => {
    const now = restPixels();
    const same = reference && differing(now, reference) === 0 && now.some((p) => p !== beneathColour);
    reference = now;
    if (!same) await sleep(500);
    return same;
  }, 'the resting pill drawn');
  restPixels(`${shotPrefix}-rest.png`);
  // Around the pill the window beneath shows, with and without a compositor.
  for (const [x, y] of aroundPill) {
    assert.equal(reference[y * rest.width + x], beneathColour, `pixel ${x},${y} of the resting window`);
  }

  // The dictation states and errors the page hears, in order.
  await host.eval('quillo-bar', `window.__heard = [];
    window.__QUILLO__.listen('dictation-state', (e) => { window.__heard.push(e.payload); });
    window.__QUILLO__.listen('dictation-error', (e) => { window.__heard.push('error: ' + e.payload); }); 0`);
  const heard = () => host.eval('quillo-bar', 'window.__heard');
  // Starts a dictation from the hands-free toggle; once the pill shows "Listening" in the expanded
  // window, speaks into the virtual microphone.
  const startDictation = async (what) => {
    await host.eval('quillo-bar', 'window.__heard = []; 0');
    assert.deepEqual(await invokeFromMain('toggle_dictation_cmd'), { ok: null });
    await waitFor(async () => (await pageState()).label === 'Listening', `${what}: "Listening"`, 15000);
    await waitForBar(expanded, `${what}: the expanded window`);
    speak('hello world');
  };
  const ended = async (what) => {
    await waitFor(async () => (await heard()).at(-1) === 'idle', `${what}: dictation-state "idle"`, 30000)
      .catch(async (error) => { throw new Error(`${error.message}; heard ${JSON.stringify(await heard())}`); });
    return heard();
  };

  const stop = placeOf(expanded);
  const stopButton = [String(stop.x + expanded.width - 10 - 11), String(stop.y + 15)];
  // The stop button takes the click: the expanded window takes mouse input.
  const clickStop = async () => {
    xdotool('mousemove', ...stopButton);
    await sleep(300);
    xdotool('click', '1');
  };
  for (let i = 1; i <= 5; i += 1) {
    await startDictation(`dictation ${i}`);
    if (i === 1) probe('region', String(stop.x), String(stop.y), String(expanded.width), String(expanded.height),
      `${shotPrefix}-listening.png`);
    await clickStop();
    const states = await ended(`dictation ${i}`);
    xdotool('mousemove', '5', '5');
    await backAtRest(reference, `dictation ${i}`);
    t.diagnostic(`dictation ${i}: back at rest after ${JSON.stringify(states)}`);
  }
  restPixels(`${shotPrefix}-after-five.png`);
  assert.equal((host.stdout.match(/Pipeline output/g) ?? []).length >= 5, true, 'five dictations made text');

  // The speech service dies while the microphone streams (its connection ends without a Close);
  // the person stops the dictation, which ends, and the window is back at rest.
  await startDictation('the dropped service');
  services.kill('SIGKILL');
  await sleep(1000);
  await clickStop();
  const dropped = await ended('the dropped service');
  t.diagnostic(`the dropped service: back at rest after ${JSON.stringify(dropped)}`);
  await backAtRest(reference, 'the dropped service');
  restPixels(`${shotPrefix}-dropped.png`);

  // A start that fails (the sound server is gone) also ends at rest.
  execFileSync('pulseaudio', ['--kill'], { env: micEnv(), stdio: 'ignore' });
  const failed = startsFailed();
  assert.deepEqual(await invokeFromMain('toggle_dictation_cmd'), { ok: null });
  await waitFor(() => startsFailed() > failed, 'the failed start', 30000);
  await backAtRest(reference, 'the failed start');
  restPixels(`${shotPrefix}-failed-start.png`);
  if (composited) return;

  // A compositor comes and goes: the window beneath shows around the pill all the while, and the
  // resting look comes back as it was once the compositor has gone.
  const compositor = spawn('xcompmgr', [], { stdio: 'ignore' });
  try {
    await sleep(2000);
    const around = () => aroundPill.map(([x, y]) => restPixels()[y * rest.width + x]);
    for (let i = 0; i < 5; i += 1) {
      assert.deepEqual(around(), aroundPill.map(() => beneathColour), 'around the pill with a compositor');
      await sleep(500);
    }
    restPixels(`${shotPrefix}-compositor-came.png`);
  } finally {
    compositor.kill();
  }
  await backAtRest(reference, 'with the compositor gone');
}
