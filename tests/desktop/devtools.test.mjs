// The developer panel's "Open DevTools" in the desktop window, clicked with xdotool: as a developer
// build runs (the test program with QUILLO_DESKTOP_HOST_DEV_BUILD=1) WebKit's inspector opens; in
// this build the panel is not there, its files are not served and `open_devtools` opens nothing.
// Runs under with-xvfb.sh --wm; the screenshot stays as devtools.png in this test's build folder.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { mainPageReady, sleep, startHost, stopHost, waitFor } from './host.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const shotPath = path.join(binaryDir, 'tests', 'desktop', 'devtools.png');

const run = (file, ...args) => execFileSync(file, args, { encoding: 'utf8' }).trim();
const toplevels = async (host) => (await host.request('toplevels')).map((l) => l.replace(/^@toplevel /, ''));

// Clicks the middle of the first element matching `selector` in the main window, as a person would.
async function click(host, selector) {
  const id = run('xdotool', 'search', '--onlyvisible', '--name', '^Quillo Voice$').split('\n')[0];
  const [x, y, width] = run(probePath, 'geometry', id).split(' ').map(Number);
  const [left, top, pageWidth] = await host.eval('main', `(() => { const r = document.querySelector(${JSON.stringify(selector)})
    .getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2, innerWidth]; })()`);
  // The page may be zoomed to fit the screen: its pixels are larger than the screen's.
  const zoom = width / pageWidth;
  run('xdotool', 'mousemove', String(Math.round(x + left * zoom)), String(Math.round(y + top * zoom)), 'click', '1');
}

// Drawn: the element is there and has a size (the panel's elements are fixed, without an offset parent).
const visible = (host, selector) => host.eval('main', `(() => { const e = document.querySelector(${JSON.stringify(selector)});
  return Boolean(e && e.getClientRects().length > 0 && e.getBoundingClientRect().width > 0); })()`);

test('a developer build: the panel\'s "Open DevTools" opens the web inspector', async () => {
  const host = startHost({ QUILLO_DESKTOP_HOST_DEV_BUILD: '1' });
  try {
    await mainPageReady(host);
    await waitFor(() => visible(host, '.dev-wrench'), 'the wrench button', 60000);
    const before = await toplevels(host);
    await click(host, '.dev-wrench');
    await waitFor(() => visible(host, '.dev-panel'), 'the panel');
    await host.eval('main', `window.__sections = [...document.querySelectorAll('.dev-section-title')]
      .map((b, i) => { b.id = 'dev-section-' + i; return b.textContent; }); 0`);
    const sections = await host.eval('main', 'window.__sections');
    await click(host, `#dev-section-${sections.indexOf('Quick Actions')}`);
    await host.eval('main', `[...document.querySelectorAll('.dev-section.open .dev-btn')]
      .find((b) => b.textContent === 'Open DevTools').id = 'open-devtools'; 0`);
    await waitFor(() => visible(host, '#open-devtools'), 'the Quick Actions');
    await click(host, '#open-devtools');
    // WebKit docks the inspector under the page of a window as large as the main one (the page
    // keeps less height), or gives it a window of its own.
    const height = await host.eval('main', 'innerHeight');
    const opened = await waitFor(async () => {
      const windows = (await toplevels(host)).filter((t) => !before.includes(t));
      if (windows.length > 0) return { windows };
      const now = await host.eval('main', 'innerHeight');
      return now < height * 0.8 ? { docked: [height, now] } : null;
    }, 'the inspector', 60000);
    if (opened.windows) assert.match(opened.windows.join(), /Inspector/);
    assert.equal(await host.eval('main', "document.querySelectorAll('.toast').length"), 0, 'no failure toast');
    await sleep(3000);  // the inspector draws its page
    run(probePath, 'shot', shotPath);
  } finally {
    await stopHost(host);
  }
});

test('this build: no panel, its files not served, and open_devtools opens nothing', async () => {
  const host = startHost();
  try {
    await mainPageReady(host);
    const before = await toplevels(host);
    const height = await host.eval('main', 'innerHeight');
    await host.eval('main', `window.__answer = undefined;
      window.__QUILLO__.invoke('open_devtools').then((r) => { window.__answer = r; }, (e) => { window.__answer = 'error: ' + e; });
      fetch('dev-panel.js').then((r) => { window.__panelStatus = r.status; }, () => { window.__panelStatus = 'refused'; }); 0`);
    await waitFor(() => host.eval('main', 'window.__answer !== undefined'), 'the answer');
    assert.equal(await host.eval('main', 'window.__answer'), null);
    await waitFor(() => host.eval('main', 'window.__panelStatus !== undefined'), 'the fetch');
    assert.notEqual(await host.eval('main', 'window.__panelStatus'), 200);
    assert.equal(await host.eval('main', "document.querySelector('.dev-wrench, .dev-panel, .dev-overlay') === null"), true);
    await sleep(2000);
    assert.deepEqual(await toplevels(host), before);
    assert.equal(await host.eval('main', 'innerHeight'), height, 'no inspector docked under the page');
  } finally {
    await stopHost(host);
  }
});
