// The dictionary's export and import through GTK's file chooser in the desktop window, as a person
// uses them: the chooser window is found by its title through X, the path is typed with xdotool,
// and Escape closes it without a choice. Through the test program (tests/desktop/host) on a desktop
// with a window manager (with-xvfb.sh --wm). The open save dialog's screenshot stays as
// file-dialog.png in this test's build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { mainPageReady, sleep, startHost, stopHost, waitFor } from './host.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const shotPath = path.join(binaryDir, 'tests', 'desktop', 'file-dialog.png');

let host;
let folder;

before(async () => {
  process.env.GSETTINGS_BACKEND = 'memory';
  host = startHost();
  await mainPageReady(host);
  folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-dialog-'));
});

after(async () => {
  await stopHost(host);
  fs.rmSync(folder, { recursive: true, force: true });
});

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// The viewable window with exactly this title, once it shows and has the keyboard focus.
async function chooser(title) {
  const id = await waitFor(() => {
    try {
      return xdotool('search', '--onlyvisible', '--name', `^${title}$`).split('\n')[0];
    } catch {
      return null;
    }
  }, `a window titled ${title}`, 20000);
  xdotool('windowactivate', '--sync', id);
  await sleep(300);  // the chooser's entry takes the focus once it is mapped
  return id;
}

const gone = (title) => waitFor(() => {
  try {
    xdotool('search', '--onlyvisible', '--name', `^${title}$`);
    return false;
  } catch {
    return true;
  }
}, `the window ${title} to close`);

// Calls a command from the main page; the answer is read later with answer().
async function call(command, args) {
  await host.eval('main', `window.__answer = null;
    window.__QUILLO__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})})
      .then((v) => { window.__answer = { value: v }; }, (e) => { window.__answer = { error: String(e) }; }); 0`);
}
const answer = () => waitFor(() => host.eval('main', 'window.__answer'), 'the command\'s answer');

test('export writes the words at the typed path and import reads them back', async () => {
  const target = path.join(folder, 'my words.txt');
  const words = ['Quillo', 'hands free', 'naïve café'];
  await call('export_vocab_dialog', { words });
  await chooser('Save File');
  execFileSync(probePath, ['shot', shotPath]);
  xdotool('key', '--clearmodifiers', 'ctrl+a');
  xdotool('type', '--delay', '15', target);
  xdotool('key', 'Return');
  assert.deepEqual(await answer(), { value: target });
  assert.equal(fs.readFileSync(target, 'utf8'), 'Quillo\nhands free\nnaïve café\n');
  await gone('Save File');

  await call('import_vocab_file');
  await chooser('Open File');
  // A "/" opens the chooser's location entry, which then takes the rest of the path.
  xdotool('type', '--delay', '15', '/');
  await sleep(300);
  xdotool('type', '--delay', '15', target.slice(1));
  xdotool('key', 'Return');
  assert.deepEqual(await answer(), { value: words });
  await gone('Open File');
});

test('Escape closes either dialog with "cancelled" and writes nothing', async () => {
  const before = fs.readdirSync(folder).sort();
  for (const [command, args, title] of [['export_vocab_dialog', { words: ['x'] }, 'Save File'],
    ['import_vocab_file', {}, 'Open File']]) {
    await call(command, args);
    await chooser(title);
    xdotool('key', 'Escape');
    assert.deepEqual(await answer(), { error: 'cancelled' }, command);
    await gone(title);
  }
  assert.deepEqual(fs.readdirSync(folder).sort(), before);
});

test('the main window keeps answering while a dialog is open', async () => {
  await call('import_vocab_file');
  await chooser('Open File');
  assert.equal(await host.eval('main', '6 * 7'), 42);
  await host.eval('main', 'window.__v = null; window.__QUILLO__.invoke("get_version").then((v) => { window.__v = v; }); 0');
  assert.equal(await waitFor(() => host.eval('main', 'window.__v'), 'get_version'), '1.0.31');
  xdotool('key', 'Escape');
  assert.deepEqual(await answer(), { error: 'cancelled' });
});
