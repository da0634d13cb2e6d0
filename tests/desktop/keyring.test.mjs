// Where the sign-in key goes when the desktop's keyring cannot take it, as a new user meets it:
// build/quillovoice signs in through its page against the web double, is stopped and started
// again, and must be signed in by itself with the log naming the key file that holds the key.
// - A real gnome-keyring on a session bus of the test's own, with no keyring made yet (no default
//   collection): storing the key asks the keyring's prompter for the new keyring's password. On
//   this display (with-xvfb.sh --wm) the prompt shows and is cancelled with Escape, as a user
//   closes it; with no display for the prompter it cannot be shown and fails at once.
// - No secret service at all: no session bus.
// The shown prompt's screenshot stays as keyring-prompt.png in this test's build folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  launchBrowser, makeHome, openPage, programPath, sleep, startProgram, startWebHost, waitFor,
} from '../pages/support.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const shotPath = path.join(binaryDir, 'tests', 'desktop', 'keyring-prompt.png');
const identifier = 'com.quillo.voice';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
// The keyring's prompt windows that are viewable now (none is an empty list).
function promptWindows() {
  try {
    return xdotool('search', '--onlyvisible', '--class', 'gcr-prompter').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// A process of the test's own, stopped by its pid.
function startChild(file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { child, out: '', exit: null };
  child.stdout.on('data', (chunk) => { run.out += chunk; });
  child.stderr.on('data', (chunk) => { run.out += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    resolve(run.exit);
  }));
  run.stop = async () => {
    if (run.exit === null) child.kill('SIGTERM');
    await run.exited;
  };
  return run;
}

// A session bus with gnome-keyring on it in a home of its own where no keyring exists yet, so the
// keyring has no default collection. The bus starts the keyring's prompter when it is asked for
// one, on `display` (none: the prompter finds no display and ends).
async function startNewUsersKeyring(display) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-keyring-'));
  for (const dir of ['home', 'run']) fs.mkdirSync(path.join(root, dir), { mode: 0o700 });
  const env = { ...process.env, HOME: path.join(root, 'home'), XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_DATA_HOME: path.join(root, 'home', '.local', 'share'), XDG_CONFIG_HOME: path.join(root, 'home', '.config') };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  if (display) env.DISPLAY = display; else delete env.DISPLAY;
  const bus = startChild('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:path=${root}/bus`], env);
  const address = await waitFor(() => {
    if (bus.exit) throw new Error(`dbus-daemon ended: ${bus.out}`);
    return /^unix:\S+/m.exec(bus.out)?.[0];
  }, 'the session bus');
  env.DBUS_SESSION_BUS_ADDRESS = address;
  const keyring = startChild('gnome-keyring-daemon', ['--foreground', '--components=secrets'], env);
  await waitFor(() => {
    if (keyring.exit) throw new Error(`gnome-keyring-daemon ended: ${keyring.out}`);
    try {
      return execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' }).includes('boolean true');
    } catch {
      return false;
    }
  }, 'the secret service on the bus');
  return {
    address,
    keyringLog: () => keyring.out,
    stop: async () => {
      await keyring.stop();
      await bus.stop();
      fs.rmSync(root, { recursive: true, force: true });
    },
  };
}

const activeView = (page) => page.evaluate(() => document.querySelector('.view.active').id);

async function openMain(browser, run) {
  const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
  const page = await openPage(context, run.address);
  await waitFor(async () => (await page.evaluate(() => document.querySelector('.version-text').textContent)) === 'v1.0.31',
    'the start-up');
  return page;
}

describe('build/quillovoice: the sign-in key when the keyring does not take it', () => {
  let web;
  let browser;

  before(async () => {
    web = await startWebHost();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await web?.stop();
  });

  // Signs in through the login form, while `whileSigningIn` does what the user does meanwhile;
  // stops the program, starts it again and returns both starts' log lines.
  async function signInAndStartAgain(env, whileSigningIn = async () => {}) {
    const home = makeHome();
    const start = () => startProgram(programPath, home, { QUILLOVOICE_API_URL: web.url, ...env });
    let run = await start();
    try {
      const first = await openMain(browser, run);
      assert.equal(await activeView(first), 'view-login');
      await first.fill('#auth-email', 'ada@example.org');
      await first.fill('#auth-password', 'correct horse');
      await first.click('#auth-submit');
      await whileSigningIn();
      await waitFor(async () => await activeView(first) === 'view-activity', 'the activity view after the sign-in', 60000);
      assert.deepEqual(first.problems, []);
      await first.context().close();
      const firstLog = run.logText();
      await run.stop();

      run = await start();
      const page = await openMain(browser, run);
      await waitFor(async () => await activeView(page) === 'view-activity', 'the signed-in view after the restart');
      const greeting = () => page.textContent('#activity-greeting');
      await waitFor(async () => /, Ada$/.test(await greeting()), 'the greeting with the name')
        .catch(async (error) => { throw new Error(`${error.message}: "${await greeting()}"`); });
      assert.deepEqual(page.problems, []);
      await page.context().close();
      const secondLog = run.logText().slice(firstLog.length);
      return { firstLog, secondLog, keyFile: path.join(home.config, identifier, 'auth.key') };
    } finally {
      await run.stop();
    }
  }

  function assertTheKeyFileHoldsTheKey({ firstLog, secondLog, keyFile }) {
    const line = `Token key store: the key is in the key file ${keyFile}`;
    assert.ok(firstLog.includes(line), `the sign-in's log names the key file:\n${firstLog}`);
    assert.match(secondLog, /Quillo v1\.0\.31 starting/);
    assert.ok(secondLog.includes(line), `the next start's log names the key file:\n${secondLog}`);
    assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
    assert.match(fs.readFileSync(keyFile, 'utf8'), /^[0-9a-f]{64}\n$/);
  }

  test('the keyring prompt for a new keyring, cancelled: the key goes to the key file', async () => {
    const keyring = await startNewUsersKeyring(process.env.DISPLAY);
    try {
      let prompt;
      const result = await signInAndStartAgain({ DBUS_SESSION_BUS_ADDRESS: keyring.address }, async () => {
        // The keyring asks for the new keyring's password ("Choose password for new keyring").
        prompt = await waitFor(() => promptWindows()[0], 'the keyring prompt', 60000);
        await sleep(1000);  // its first frame drawn, for the picture
        execFileSync(probePath, ['shot', shotPath]);
        // Escape on the focused prompt is its Cancel.
        xdotool('windowactivate', '--sync', prompt);
        xdotool('key', 'Escape');
        await waitFor(() => promptWindows().length === 0, 'the prompt to close');
      });
      assert.ok(prompt, 'a prompt was shown');
      assertTheKeyFileHoldsTheKey(result);
      assert.match(result.firstLog, /\[warning\] Token key store: cannot keep the key in the secret service: /);
      // The next start reads the key where the file says it is: no prompt comes again.
      assert.deepEqual(promptWindows(), []);
      assert.doesNotMatch(result.secondLog, /cannot keep the key/);
    } finally {
      await keyring.stop();
    }
  });

  test('the keyring prompt cannot be shown (no display for it): the key goes to the key file', async () => {
    const keyring = await startNewUsersKeyring(null);
    try {
      const result = await signInAndStartAgain({ DBUS_SESSION_BUS_ADDRESS: keyring.address });
      assertTheKeyFileHoldsTheKey(result);
      assert.match(result.firstLog, /\[warning\] Token key store: cannot keep the key in the secret service: /);
      assert.match(keyring.keyringLog(), /couldn't initialize prompt/);
    } finally {
      await keyring.stop();
    }
  });

  test('no secret service at all: the key goes to the key file', async () => {
    const result = await signInAndStartAgain({});
    assertTheKeyFileHoldsTheKey(result);
    assert.doesNotMatch(result.firstLog, /secret service/);
  });
});
