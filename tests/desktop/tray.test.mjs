// The tray on a desktop session bus of the test's own (dbus-daemon), through the test program
// (tests/desktop/host): without a tray host on the bus the program starts, says so once and
// dictates; with the watcher and host written for the test (tray_host.cpp) its StatusNotifierItem
// registers, shows the idle picture, animates while a hands-free dictation records and returns to
// the idle bytes, and its dbusmenu entries do what they should. The main window's close request
// is a real one from the window manager (desktop_probe close). Dictation runs against the
// loopback services (dev-services --scripted) and the test sound server of scripts/test.sh.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { mainPageReady, sleep, startHost, startProgram, stopHost, waitFor } from './host.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const trayHostPath = path.join(binaryDir, 'tests', 'desktop', 'tray_host');
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const devServicesPath = path.join(binaryDir, 'dev-services');
const pulseRunning = process.env.QUILLO_PULSE_STATUS === 'running';

const noHostLine = 'No tray host on the session bus: no tray icon is shown';

// The idle picture, from the drawing's rule: bar heights and first rows, 3-pixel columns.
function idlePicture(c) {
  const rows = [[18, 7], [15, 13], [7, 29], [9, 25], [0, 44], [9, 25], [7, 29], [15, 13], [18, 7]];
  const columns = [0, 5, 10, 15, 21, 26, 31, 36, 41];
  const rgba = Buffer.alloc(44 * 44 * 4);
  rows.forEach(([top, height], i) => {
    for (let y = top; y < top + height; y++) {
      for (let x = columns[i]; x < columns[i] + 3; x++) rgba.set([c, c, c, 255], (y * 44 + x) * 4);
    }
  });
  return rgba.toString('hex');
}
const idleBytes = [idlePicture(255), idlePicture(30)];

function lineCount(text, line) {
  return text.split('\n').filter((l) => l.endsWith(line)).length;
}

// A process whose standard output the test reads; `ready` resolves with the first match of `pattern`.
function startChild(file, args, env, pattern) {
  const child = spawn(file, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { child, out: '', err: '', exit: null };
  child.stdout.on('data', (chunk) => { run.out += chunk; });
  child.stderr.on('data', (chunk) => { run.err += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    resolve(run.exit);
  }));
  run.ready = waitFor(() => {
    if (run.exit) throw new Error(`${path.basename(file)} ended: ${JSON.stringify(run.exit)} ${run.err}`);
    return run.out.match(pattern);
  }, `${path.basename(file)} to start`);
  run.stop = async () => {
    if (run.exit === null) child.kill('SIGTERM');
    await run.exited;
  };
  return run;
}

const notice = /^@(ready|registered|new-icon|gone)\b/;

// The test's tray host with its requests (see tray_host.cpp).
function startTrayHost(env) {
  const run = startChild(trayHostPath, [], env, /^@ready$/m);
  let consumed = 0;
  run.request = async (line) => {
    run.child.stdin.write(line + '\n');
    const answer = await waitFor(() => {
      const lines = run.out.slice(consumed).split('\n');
      const end = lines.findIndex((l) => l === '@ok' || l.startsWith('@error'));
      if (end < 0) return null;
      consumed += lines.slice(0, end + 1).join('\n').length + 1;
      return lines.slice(0, end + 1).filter((l) => l.startsWith('@') && !notice.test(l));
    }, `the tray host's answer to ${line}`);
    const last = answer.pop();
    if (last !== '@ok') throw new Error(last);
    return answer;
  };
  run.pixmap = async () => (await run.request('pixmap'))[0].split(' ');
  run.count = (what) => run.out.split('\n').filter((l) => l.startsWith(what)).length;
  return run;
}

let root;
let bus;
let services;
let baseEnv;

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-tray-'));
  bus = startChild('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${root}/bus`],
    process.env, /^unix:\S+/m);
  const address = (await bus.ready)[0];
  services = startChild(devServicesPath, ['--scripted'], process.env, /^web service:\s+(\S+)/m);
  const api = (await services.ready)[1];
  baseEnv = { DBUS_SESSION_BUS_ADDRESS: address, QUILLOVOICE_API_URL: api };
  if (pulseRunning) baseEnv.PULSE_SERVER = `unix:${process.env.XDG_RUNTIME_DIR}/pulse/native`;
});

after(async () => {
  await services?.stop();
  await bus?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

// The program's main window as X has it (the large window of its process).
function mainWindow(pid) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--pid', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean);
  } catch {
    return null;
  }
  for (const id of ids) {
    const [, , width, , viewable] = execFileSync(probePath, ['geometry', id], { encoding: 'utf8' }).trim()
      .split(' ').map(Number);
    if (width >= 1000) return { id, viewable: viewable === 1 };
  }
  return null;
}

async function recordDictation(host) {
  await waitFor(() => host.stdout.includes('Recording started'), 'the recording to start', 20000);
}

test('without a tray host the program starts, says so once and dictates', async (t) => {
  const host = startHost(baseEnv);
  try {
    await mainPageReady(host);
    await waitFor(() => host.stdout.includes(noHostLine), 'the no-tray line');
    if (!pulseRunning) {
      t.diagnostic(`no dictation: the test sound server is not running (${process.env.QUILLO_PULSE_STATUS})`);
    } else {
      await host.request('sign_in');
      await host.eval('main', "window.__QUILLO__.invoke('start_dictation'), 0");
      await recordDictation(host);
      await sleep(1500);
      await host.eval('main', "window.__QUILLO__.invoke('stop_dictation'), 0");
      await waitFor(() => host.stdout.includes('Pipeline output:'), 'the dictated text', 30000);
    }
    assert.equal(lineCount(host.stdout, noHostLine), 1);
  } finally {
    await stopHost(host);
  }
});

test('the item registers, animates while recording, and its menu and activation work', async (t) => {
  const tray = startTrayHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: baseEnv.DBUS_SESSION_BUS_ADDRESS });
  await tray.ready;
  const host = startHost(baseEnv);
  try {
    await mainPageReady(host);
    await waitFor(() => tray.count('@registered') === 1, 'the item to register');
    assert.ok(!host.stdout.includes(noHostLine));

    const props = Object.fromEntries((await tray.request('props')).map((l) => {
      const [, name, ...value] = l.split(' ');
      return [name, value.join(' ')];
    }));
    assert.equal(props.Id, 'quillo-tray');
    assert.equal(props.ToolTip, 'Quillo - Ready');
    assert.equal(props.Menu, '/MenuBar');
    assert.equal(props.ItemIsMenu, 'true');
    assert.equal(props.Status, 'Active');

    const [, width, height, idle] = await tray.pixmap();
    assert.equal(`${width}x${height}`, '44x44');
    assert.ok(idleBytes.includes(idle), 'the first picture is the idle shape');

    assert.deepEqual(await tray.request('menu'), [
      '@item 1 standard true Open Quillo',
      '@item 2 standard true Start Dictation',
      '@item 3 separator true ',
      '@item 4 standard true Settings',
      '@item 5 standard true Quit Quillo',
    ]);

    // The window manager's close request hides the main window; the program and its item live on.
    const shown = await waitFor(() => { const w = mainWindow(host.child.pid); return w?.viewable && w; }, 'the main window');
    execFileSync(probePath, ['close', shown.id]);
    await waitFor(() => mainWindow(host.child.pid)?.viewable === false, 'the main window to hide');
    await waitFor(() => lineCount(host.stdout, 'Window close requested, hiding instead of exiting') === 1,
      'the close line');
    assert.equal(host.exit, null);
    assert.equal(tray.count('@gone'), 0);

    if (!pulseRunning) {
      t.diagnostic(`no dictation: the test sound server is not running (${process.env.QUILLO_PULSE_STATUS})`);
    } else {
      await host.request('sign_in');
      const iconsBefore = tray.count('@new-icon');
      await tray.request('click 2');  // Start Dictation: a hands-free dictation
      await recordDictation(host);
      await waitFor(async () => !idleBytes.includes((await tray.pixmap())[3]), 'the picture to move');
      assert.ok(tray.count('@new-icon') > iconsBefore);

      // "Open Quillo" while it records: skipped, the window stays hidden; the double click shows it.
      await tray.request('click 1');
      await waitFor(() => host.stdout.includes('show_main_window: skipping because dictation/command is active'),
        'the skip line');
      await sleep(500);
      assert.equal(mainWindow(host.child.pid).viewable, false);
      await tray.request('activate');
      await waitFor(() => mainWindow(host.child.pid)?.viewable, 'the double click to show the window');
      // The program's line may still be on its way through the pipe when the window shows.
      await waitFor(() => host.stdout.includes('Tray: double-click detected, showing window'), 'the double-click line');

      // "Start Dictation" again stops it; the bars ease back to the idle bytes.
      await tray.request('click 2');
      await waitFor(async () => (await tray.pixmap())[3] === idle, 'the idle picture after the stop', 10000);
      assert.equal((await tray.request('menu'))[1], '@item 2 standard true Start Dictation');
    }

    // "Quit Quillo" ends the program with exit code 0 and the item leaves the bus.
    await tray.request('click 5');
    const exit = await Promise.race([host.exited, sleep(15000).then(() => null)]);
    assert.deepEqual(exit, { code: 0, signal: null });
    await waitFor(() => tray.count('@gone') === 1, 'the item to leave the bus');
  } finally {
    await stopHost(host);
    await tray.stop();
  }
});

// The program itself, its main window closed with the page's own close button (a real click on its
// place, the window's top right corner: 36 by 32 pixels there on the sign-in view), then started
// again without arguments, as the desktop's launcher does. Without a tray host nothing else can
// open the window again, so that start brings it forward; with one it only logs, and "Open Quillo"
// is the way back.
for (const withTrayHost of [false, true]) {
  test(`${withTrayHost ? 'with' : 'without'} a tray host a start without arguments ${withTrayHost ? 'only logs' : 'shows the closed main window'}`, async () => {
    const tray = withTrayHost
      ? startTrayHost({ ...process.env, DBUS_SESSION_BUS_ADDRESS: baseEnv.DBUS_SESSION_BUS_ADDRESS }) : null;
    await tray?.ready;
    const program = startProgram(baseEnv);
    const log = () => program.stdout + program.stderr;
    try {
      await waitFor(() => log().includes('mark_auth_ready called, authenticated=false'), 'the sign-in view', 60000);
      if (withTrayHost) await waitFor(() => tray.count('@registered') === 1, 'the item to register');
      else await waitFor(() => log().includes(noHostLine), 'the no-tray line');
      const shown = await waitFor(() => { const w = mainWindow(program.child.pid); return w?.viewable && w; },
        'the main window');
      const width = Number(execFileSync(probePath, ['geometry', shown.id], { encoding: 'utf8' }).split(' ')[2]);
      execFileSync('xdotool', ['mousemove', '--window', shown.id, String(width - 18), '16', 'click', '1']);
      await waitFor(() => mainWindow(program.child.pid)?.viewable === false, 'the close button to hide the window');

      assert.deepEqual(await program.start(), { code: 0, signal: null });
      await waitFor(() => lineCount(log(), 'Single instance: 1 args received') === 1, 'the second start line');
      if (withTrayHost) {
        await sleep(1000);
        assert.equal(mainWindow(program.child.pid).viewable, false);
        assert.ok(!log().includes('show_main_window called'));
      } else {
        await waitFor(() => mainWindow(program.child.pid)?.viewable, 'the main window to show again');
        // The screen as the user finds it then, kept for a look.
        execFileSync(probePath, ['shot', path.join(binaryDir, 'tests', 'desktop', 'second-start-shown.png')]);
      }
      assert.equal(program.exit, null);
    } finally {
      await stopHost(program);
      await tray?.stop();
    }
  });
}
