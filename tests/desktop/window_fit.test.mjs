// The main window on a screen smaller than its 1300 x 860 (with-xvfb.sh --wm with
// QUILLO_XVFB_SCREEN=1280x800) and a dock at the bottom that the window manager keeps free: the whole
// window, its frame and the page's own title bar with the close button, lies inside the work area,
// and its smallest size fits there too. The screenshot stays as window-fit.png in this test's build
// folder.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { mainPageReady, sleep, startHost, stopHost, waitFor } from './host.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const shotPath = path.join(binaryDir, 'tests', 'desktop', 'window-fit.png');
const dockHeight = 40;

let host;
let dock;

const run = (file, ...args) => execFileSync(file, args, { encoding: 'utf8' }).trim();
const cardinals = (text) => (text.split('=')[1] ?? '').split(',').map((n) => Number(n.trim()));

before(async () => {
  assert.equal(run('xdotool', 'getdisplaygeometry'), '1280 800', 'the test runs on a 1280x800 screen');
  dock = spawn(probePath, ['window', 'dock', `1280x${dockHeight}+0+${800 - dockHeight}`, '333333', 'dock-bottom'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  dock.stdout.on('data', (chunk) => { out += chunk; });
  await waitFor(() => /^ready /m.test(out), 'the dock');
  await waitFor(() => cardinals(run('xprop', '-root', '_NET_WORKAREA'))[3] === 800 - dockHeight, 'the work area');
  host = startHost();
  await mainPageReady(host);
});

after(async () => {
  dock.stdin.end();
  await stopHost(host);
});

test('the main window, title bar and close button included, lies inside the work area', async () => {
  const [ax, ay, aw, ah] = cardinals(run('xprop', '-root', '_NET_WORKAREA'));
  assert.deepEqual([ax, ay, aw, ah], [0, 0, 1280, 800 - dockHeight]);
  const id = run('xdotool', 'search', '--onlyvisible', '--name', '^Quillo Voice$').split('\n')[0];
  // Settled: the same geometry twice, half a second apart.
  const geometry = async () => run(probePath, 'geometry', id).split(' ').map(Number);
  let [x, y, width, height] = await geometry();
  await waitFor(async () => {
    await sleep(500);
    const next = await geometry();
    const same = next.slice(0, 4).join() === [x, y, width, height].join();
    [x, y, width, height] = next;
    return same;
  }, 'the window to settle');
  const [left, right, top, bottom] = cardinals(run('xprop', '-id', id, '_NET_FRAME_EXTENTS'));
  const outer = { x: x - left, y: y - top, right: x + width + right, bottom: y + height + bottom };
  assert.ok(outer.x >= ax && outer.y >= ay && outer.right <= ax + aw && outer.bottom <= ay + ah,
    `the window ${JSON.stringify(outer)} lies inside the work area ${[ax, ay, aw, ah]}`);
  assert.ok(width >= 1200 && height >= 700, `the window uses the room there is (${width}x${height})`);

  const hints = run('xprop', '-id', id, 'WM_NORMAL_HINTS').match(/minimum size: (\d+) by (\d+)/);
  assert.ok(hints && Number(hints[1]) <= aw - left - right && Number(hints[2]) <= ah - top - bottom,
    `the smallest size fits the work area: ${hints?.[0]}`);

  // The page's own title bar: its close button is inside the page's viewport.
  const close = await host.eval('main', `(() => { const b = [...document.querySelectorAll('.window-close')]
    .find((e) => e.offsetParent !== null); const r = b.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, w: visualViewport.width, h: visualViewport.height }; })()`);
  assert.ok(close.left >= 0 && close.top >= 0 && close.right <= close.w && close.bottom <= close.h,
    `the close button ${JSON.stringify(close)} is inside the page`);
  await sleep(1500);  // the web view repaints at its new size
  run(probePath, 'shot', shotPath);
});
