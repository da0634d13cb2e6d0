// The Vezov window on an X desktop with a window manager and a compositor (with-xvfb.sh --wm; also
// run without the compositor, QUILLO_XVFB_COMPOSITOR=none),
// through the test program (tests/desktop/host): its place read back from X, its transparency
// around the pill and the pill's own half-transparent colour in a screenshot (kept as
// pulse-window.png in this test's build folder), the hint that the pointer shows and takes away
// again, clicks that pass through it to the window beneath or reach its page, a full-screen
// window that hides it while it is in front, the window widened and narrowed again at once, and
// each look of the pill on screen as the page's own picture of it (kept as
// pulse-looks[-bare]-<look>.png). The other programs' windows are desktop_probe's.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { mainPageSettled, sleep, startHost, stopHost, waitFor } from './host.mjs';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const composited = process.env.QUILLO_XVFB_COMPOSITOR !== 'none';
const probePath = path.join(binaryDir, 'tests', 'desktop', 'desktop_probe');
const shotPath = path.join(binaryDir, 'tests', 'desktop',
  composited ? 'pulse-window.png' : 'pulse-window-bare.png');

const screen = { width: 1400, height: 900 };  // with-xvfb.sh's screen
const dockHeight = 40;
const beneathColour = '33aa55';

// `rgb` at opacity `alpha` over the colour "rrggbb" beneath, as [r, g, b]; and whether the colour
// "rrggbb" is that one, give or take rounding.
const blend = (rgb, alpha, beneath) => rgb.map((c, i) =>
  Math.round(c * alpha + parseInt(beneath.slice(2 * i, 2 * i + 2), 16) * (1 - alpha)));
const near = (colour, rgb) => rgb.every((c, i) => Math.abs(parseInt(colour.slice(2 * i, 2 * i + 2), 16) - c) <= 3);

// A window of another program; `clicks` are the button presses it received, in screen pixels.
function probeWindow(title, geometry, mode) {
  const child = spawn(probePath, ['window', title, geometry, beneathColour, ...(mode ? [mode] : [])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const win = { child, out: '', clicks: [] };
  child.stdout.on('data', (chunk) => {
    win.out += chunk;
    win.clicks = [...win.out.matchAll(/^click (\d+) (\d+)$/gm)].map((m) => [Number(m[1]), Number(m[2])]);
  });
  win.ready = waitFor(() => /^ready /m.test(win.out), `the window ${title}`);
  win.close = () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); });
  return win;
}

const probe = (...args) => execFileSync(probePath, args, { encoding: 'utf8' }).trim();
const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

// The Vezov window: the host's window of 120 x 80 pixels (248 x 30 while the pill is expanded), as
// X reports it.
function barGeometry(pid, width = 120, height = width === 120 ? 80 : 30) {
  let ids = [];
  try {
    ids = xdotool('search', '--pid', String(pid)).split('\n').filter(Boolean);
  } catch {
    return null;
  }
  for (const id of ids) {
    const [x, y, w, h, viewable] = probe('geometry', id).split(' ').map(Number);
    if (w === width && h === height) return { id, x, y, width, height, viewable: viewable === 1 };
  }
  return null;
}

let host;
let dock;
let beneath;

// The desktop's double-click time, from the program's own GTK settings: long enough that a
// double-click's second press reaches the page within it also on a loaded machine, which may hand
// it over hundreds of milliseconds after it was made.
const doubleClickMs = 1500;

before(async () => {
  host = startHost({}, { 'config/gtk-3.0/settings.ini': `[Settings]\ngtk-double-click-time=${doubleClickMs}\n` });
  await mainPageSettled(host);
  await host.request('sign_in');
  // A dock along the bottom (out of the work area) and, in front of the main window where the
  // Vezov window goes, a window of another program filled with one colour.
  dock = probeWindow('Dock', `${screen.width}x${dockHeight}+0+${screen.height - dockHeight}`, 'dock-bottom');
  beneath = probeWindow('Beneath', `${screen.width}x${screen.height - dockHeight - 400}+0+400`, 'undecorated');
  await Promise.all([dock.ready, beneath.ready]);
});

after(async () => {
  await stopHost(host);
  await Promise.all([dock.close(), beneath.close()]);
});

// Runs a command from a page, as its script would, and answers {ok: value} or {error: text}.
let calls = 0;
async function invokeFrom(label, command, args = {}) {
  const slot = `window.__answer${++calls}`;
  await host.eval(label, `${slot} = null; window.__QUILLO__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((v) => { ${slot} = { ok: v }; }, (e) => { ${slot} = { error: String(e) }; }); 0`);
  return waitFor(() => host.eval(label, slot), `the answer to ${command}`);
}

test('the Vezov window: its place, transparency, clicks through it and on its pill, and full screen', async (t) => {
  assert.deepEqual(await invokeFrom('main', 'show_quillo_bar'), { ok: null });
  // Centred on the work area, 8 pixels above its bottom (the dock's top).
  const expected = { x: (screen.width - 120) / 2, y: screen.height - dockHeight - 80 - 8 };
  let seen = null;
  const bar = await waitFor(() => {
    const g = (seen = barGeometry(host.child.pid));
    return g && g.viewable && g.x === expected.x && g.y === expected.y ? g : null;
  }, `the Vezov window at ${expected.x},${expected.y}`, 20000).catch((e) => {
    throw new Error(`${e.message}; last seen ${JSON.stringify(seen)}`);
  });
  // The page is there once its bridge answers, and drawn once the pill shows over the colour.
  await waitFor(async () => {
    try {
      return (await host.eval('quillo-bar', "typeof window.__QUILLO__ + document.readyState")) === 'objectcomplete';
    } catch {
      return false;
    }
  }, 'the Vezov page');
  const pill = [String(bar.x + 46), String(bar.y + 63)];
  await waitFor(() => probe('pixel', ...pill) !== beneathColour, 'the pill drawn', 10000);

  // Around the pill the window beneath shows through; the pill itself does not.
  // The resting pill is rgba(20, 20, 21, 0.42): over the window beneath with a compositor; without
  // one the X server shows the window's own premultiplied pixels. Its left edge, beside the icon.
  const pillPixel = [String(bar.x + 47), String(bar.y + 67)];
  const expectedPill = composited ? blend([20, 20, 21], 0.42, beneathColour) : blend([20, 20, 21], 0.42, '000000');
  let seenPill = null;
  await waitFor(() => near((seenPill = probe('pixel', ...pillPixel)), expectedPill), 'the resting pill\'s colour', 10000)
    .catch((e) => { throw new Error(`${e.message}: ${seenPill}, not ${expectedPill.join(',')}`); });
  probe('shot', shotPath);
  assert.equal(probe('pixel', String(bar.x + 10), String(bar.y + 10)), beneathColour);
  assert.equal(probe('pixel', String(bar.x + 110), String(bar.y + 40)), beneathColour);
  assert.equal(probe('pixel', String(bar.x + 60), String(bar.y + 45)), beneathColour);

  // The pointer crossing the pill shows the hint "Click to dictate" above it; once the pointer has
  // left, the window looks as it did before, pixel for pixel.
  const region = () => probe('region', String(bar.x), String(bar.y), '120', '80');
  const resting = region();
  const hinted = () => host.eval('quillo-bar', "document.getElementById('pill-wrap').classList.contains('hinted')");
  xdotool('mousemove', String(bar.x + 60), String(bar.y + 67));
  await waitFor(hinted, 'the hint shown');
  await waitFor(() => probe('pixel', String(bar.x + 60), String(bar.y + 40)) !== beneathColour, 'the hint drawn', 10000);
  xdotool('mousemove', '5', '5');
  await waitFor(async () => !(await hinted()), 'the hint gone from the page');
  await waitFor(() => region() === resting, 'the resting look back after the hint', 10000).catch((e) => {
    probe('region', String(bar.x), String(bar.y), '120', '80', shotPath.replace(/\.png$/, '-after-hint.png'));
    throw e;
  });

  // A full-screen window in front hides the Vezov window (the watcher looks every 500 ms); its end
  // shows it again. How long each took is reported, not asserted: a loaded machine may be slower.
  // (Before the clicks: the page's own click on the pill toggles a dictation.)
  xdotool('mousemove', '5', '5');
  const fullscreen = probeWindow('Full screen', '640x480+100+100', 'fullscreen');
  await fullscreen.ready;
  const hiddenAt = Date.now();
  await waitFor(() => !barGeometry(host.child.pid)?.viewable, 'the Vezov window hidden', 10000);
  t.diagnostic(`hidden ${Date.now() - hiddenAt} ms after the full-screen window showed`);
  await waitFor(() => host.stdout.includes('Vezov hidden \u2014 foreground app is fullscreen'), 'the hide log line');
  await fullscreen.close();
  const closedAt = Date.now();
  await waitFor(() => barGeometry(host.child.pid)?.viewable, 'the Vezov window back', 10000);
  t.diagnostic(`back ${Date.now() - closedAt} ms after the full-screen window ended`);
  await waitFor(() => host.stdout.includes('Vezov restored \u2014 foreground app exited fullscreen'), 'the restore log line');

  // The page lets clicks pass while the pointer is away from the pill and takes them over it, as
  // the hover monitor tells it (the Vezov page's own script does the same).
  await host.eval('quillo-bar', `window.__clicks = 0; window.__hover = null;
    document.addEventListener('mousedown', () => { window.__clicks += 1; }, true);
    window.__QUILLO__.listen('pulse-hover', (e) => {
      window.__hover = e.payload;
      window.__QUILLO__.invoke('set_pulse_interactive', { interactive: e.payload.hovering });
    }); 0`);
  assert.deepEqual(await invokeFrom('quillo-bar', 'set_pulse_interactive', { interactive: false }), { ok: null });

  xdotool('mousemove', String(bar.x + 10), String(bar.y + 10));
  await sleep(300);
  xdotool('click', '1');
  await waitFor(() => beneath.clicks.length === 1, 'the click beneath');
  assert.deepEqual(beneath.clicks[0], [bar.x + 10, bar.y + 10]);

  xdotool('mousemove', String(bar.x + 60), String(bar.y + 63));
  const hover = await waitFor(async () => {
    const h = await host.eval('quillo-bar', 'window.__hover');
    return h && h.hovering ? h : null;
  }, 'pulse-hover over the pill').catch((e) => {
    throw new Error(`${e.message}; the program's log:\n${host.stdout.split('\n').filter((l) => !l.startsWith('@')).slice(-10).join('\n')}`);
  });
  assert.deepEqual(hover, { hovering: true, x: 60, y: 63 });
  await sleep(300);
  xdotool('click', '1');
  await waitFor(async () => (await host.eval('quillo-bar', 'window.__clicks')) === 1, 'the click on the pill');
  assert.equal(beneath.clicks.length, 1);

  // That click started a dictation, which fails here (no input device): the window is back at
  // rest. A recording's wide window hides behind a full-screen window and comes back as well.
  await waitFor(() => host.stdout.includes('Dictation start failed: No input device available'), 'the failed start');
  await waitFor(() => barGeometry(host.child.pid)?.viewable, 'the Vezov window at rest', 10000);
  await host.request('emit dictation-state "recording"');
  await waitFor(() => barGeometry(host.child.pid, 248)?.viewable, 'the widened Vezov window', 10000);
  xdotool('mousemove', '5', '5');
  const again = probeWindow('Full screen', '640x480+100+100', 'fullscreen');
  await again.ready;
  await waitFor(() => !barGeometry(host.child.pid, 248)?.viewable, 'the widened window hidden', 5000);
  await again.close();
  await waitFor(() => barGeometry(host.child.pid, 248)?.viewable, 'the widened window back', 5000);
});

// The desktop's double-click time is the desktop's GTK setting (1.5 s here): a double-click whose
// clicks are 500 ms apart (more than GTK's own 400 ms) is one, moves the window home and toggles
// nothing; a single click toggles once.
test('a slow double-click on the icon moves the window home and toggles nothing; one click toggles once', async () => {
  const toggles = () => host.stdout.split('Vezov click: set suppression flag and toggling dictation').length - 1;
  // The page has it from the shell.
  assert.equal(await host.eval('quillo-bar', 'window.__QUILLO__.doubleClickMs'), doubleClickMs);
  await host.request('emit dictation-state "idle"');
  const home = { x: (screen.width - 120) / 2, y: screen.height - dockHeight - 80 - 8 };
  const bar = await waitFor(() => {
    const g = barGeometry(host.child.pid);
    return g && g.viewable && g.x === home.x && g.y === home.y ? g : null;
  }, 'the resting Vezov window at home', 20000);
  await waitFor(async () => (await host.eval('quillo-bar',
    "document.getElementById('pill').classList.contains('expanded')")) === false, 'the page at rest');
  await host.eval('quillo-bar', `window.__hover = null;
    window.__QUILLO__.listen('pulse-hover', (e) => { window.__hover = e.payload; }); 0`);

  // Moved away (as a drag by the window manager would), then a double-click on its icon.
  const away = { x: 300, y: 200 };
  xdotool('windowmove', bar.id, String(away.x), String(away.y));
  await waitFor(() => {
    const g = barGeometry(host.child.pid);
    return g && g.x === away.x && g.y === away.y;
  }, 'the window moved away', 10000);
  const before = toggles();
  xdotool('mousemove', String(away.x + 60), String(away.y + 63));
  await waitFor(async () => (await host.eval('quillo-bar', 'window.__hover'))?.hovering, 'pulse-hover over the moved pill');
  await sleep(300);
  xdotool('click', '--repeat', '2', '--delay', '500', '1');
  await waitFor(() => {
    const g = barGeometry(host.child.pid);
    return g && g.x === home.x && g.y === home.y;
  }, 'the window home again', 10000);
  // Well past the double-click time: nothing was toggled.
  await sleep(doubleClickMs + 1000);
  assert.equal(toggles(), before, 'toggles after the double-click');

  xdotool('mousemove', String(home.x + 60), String(home.y + 63));
  await waitFor(async () => {
    const h = await host.eval('quillo-bar', 'window.__hover');
    return h && h.hovering && h.x === 60;
  }, 'pulse-hover over the pill at home');
  await sleep(300);
  xdotool('click', '1');
  await waitFor(() => toggles() === before + 1, 'the toggle of one click', 10000);
  await sleep(doubleClickMs + 1000);
  assert.equal(toggles(), before + 1, 'toggles after one click');
  xdotool('mousemove', '5', '5');
});

// A start that fails at once sends "starting" and "idle" a few milliseconds apart: the page widens
// the window and narrows it again straight away, each a hide, a resize and a show. The window
// manager's late withdrawal of the hidden window must not leave it unmapped after the show: the
// resting window is on screen after each round.
test('the Vezov window widened and narrowed again at once, as a failed start does, stays on screen', async () => {
  assert.deepEqual(await invokeFrom('main', 'show_quillo_bar'), { ok: null });
  await waitFor(() => barGeometry(host.child.pid)?.viewable, 'the resting Vezov window', 20000);
  await waitFor(async () => (await host.eval('quillo-bar', "typeof window.__QUILLO__ + document.readyState")
    .catch(() => '')) === 'objectcomplete', 'the Vezov page');
  const syncs = async () => (await host.records()).filter((r) => r === 'invoke sync_pulse_window').length;
  const atRest = () => host.eval('quillo-bar',
    "(() => { const c = document.getElementById('pill').classList; return !c.contains('expanded') && !c.contains('hidden-now'); })()");
  for (let round = 1; round <= 30; round += 1) {
    const before = await syncs();
    await Promise.all([host.request('emit dictation-state "starting"'), host.request('emit dictation-state "idle"')]);
    await waitFor(async () => (await syncs()) >= before + 2 && (await atRest()),
      `round ${round}: the page at rest, both frames asked for`, 10000);
    // Time for the window manager to act on the hides and shows.
    await sleep(300);
    await waitFor(() => barGeometry(host.child.pid)?.viewable, `round ${round}: the resting window on screen`, 5000)
      .catch((e) => { throw new Error(`${e.message}; seen ${JSON.stringify(barGeometry(host.child.pid))}`); });
  }
});

// What the screen shows of the page's picture `words` ("aarrggbb", premultiplied, from the test
// program's `picture`): with a compositor the picture over the colour beneath; without one the
// window's own pixels where the window is shaped to them (at least 64 of 255 opaque), the colour
// beneath elsewhere. Answers the pixels of `shown` ("rrggbb") further than 3 from that, leaving out
// those `left` answers true for (by their index).
function differFromPicture(words, shown, left = () => false) {
  const beneath = [0, 2, 4].map((i) => parseInt(beneathColour.slice(i, i + 2), 16));
  const off = [];
  words.forEach((word, i) => {
    if (left(i)) return;
    const [a, r, g, b] = [0, 2, 4, 6].map((j) => parseInt(word.slice(j, j + 2), 16));
    const expected = composited ? [r, g, b].map((c, k) => Math.round(c + beneath[k] * (1 - a / 255)))
      : a >= 64 ? [r, g, b] : beneath;
    if (!near(shown[i], expected)) off.push({ i, shown: shown[i], expected: expected.join(',') });
  });
  return off;
}

// Each look the pill shows, each after the ones before it as a user meets them, equals the page's
// own picture of that look, drawn afresh by WebKit (its snapshot), pixel for pixel: no letters of a
// longer label beside a shorter one, no darker box where the timer or the icon was repainted over
// the pill's half-transparent colour. First while the look moves (all but the icon's slot, where
// the waveform follows speech or the icon pulses), then held still (the waveform silent, CSS
// animations paused, the error's collapse held); its picture stays as
// pulse-looks[-bare]-<look>.png.
test('each look of the pill, after the ones before it, is the page\'s own fresh picture of it', async (t) => {
  const lookShot = (name) => shotPath.replace(/\.png$/, '').replace('pulse-window', 'pulse-looks') + `-${name}.png`;
  xdotool('mousemove', '5', '5');
  await host.request('emit dictation-state "idle"');
  const pill = () => host.eval('quillo-bar', `(() => { const c = document.getElementById('pill').classList;
    return { expanded: c.contains('expanded'), hidden: c.contains('hidden-now'),
      label: document.getElementById('label').textContent, timer: document.getElementById('timer').textContent }; })()`);
  const animations = (verb) => host.eval('quillo-bar', `(document.getAnimations().forEach((a) => a.${verb}()), 0)`);
  // Holds the page's next timeout of 1 s (the error label's collapse) until `releaseHeld`.
  const holdCollapse = () => host.eval('quillo-bar', `(() => { const real = window.setTimeout; window.__held = [];
    window.setTimeout = (f, ms, ...rest) => (ms === 1000 ? (window.__held.push(f), 0) : real(f, ms, ...rest));
    window.__realTimeout = real; return 0; })()`);
  const releaseHeld = () => host.eval('quillo-bar',
    '(window.setTimeout = window.__realTimeout, window.__held.forEach((f) => f()), 0)');

  // The screen over the window `bar` and the page's own picture of it, but for the pixels `left`
  // names: the pixels that differ, or null when the timer ticked in between.
  const compare = async (bar, what, left) => {
    const before = (await pill()).timer;
    const [line] = await host.request('picture quillo-bar.html');
    const [, width, height, ...words] = line.split(' ');
    assert.deepEqual([Number(width), Number(height)], [bar.width, bar.height], `${what}: the picture's size`);
    const shown = probe('region', String(bar.x), String(bar.y), String(bar.width), String(bar.height)).split(' ');
    return (await pill()).timer === before ? differFromPicture(words, shown, left) : null;
  };
  // Waits for the screen to show the page's own picture: where the timer runs, after each of three
  // ticks in a row before the next (while the look keeps moving, a stale picture would stay until
  // the next tick repaints the figures); a failure keeps the screen's picture as
  // ...-<what>-failed.png.
  const showsOwnPicture = async (bar, what, ticking, left) => {
    let off = null;
    const matches = async () => (off = await compare(bar, what, left)) !== null && off.length === 0;
    const failed = (error) => {
      probe('region', String(bar.x), String(bar.y), String(bar.width), String(bar.height), lookShot(`${what}-failed`));
      const first = off?.[0];
      throw new Error(`${error.message}: ${off?.length} pixels differ` + (first ? `, the first at ` +
        `${first.i % bar.width},${Math.floor(first.i / bar.width)}: ${first.shown}, not ${first.expected}` : ''));
    };
    if (!ticking) {
      await waitFor(matches, `${what}: the screen showing the page's own picture`, 10000).catch(failed);
      return;
    }
    let timer = (await pill()).timer;
    for (let tick = 1; tick <= 3; tick += 1) {
      const last = timer;
      timer = await waitFor(async () => {
        const now = (await pill()).timer;
        return now !== last ? now : null;
      }, `${what}: a tick of the timer`, 5000);
      await waitFor(async () => {
        if (await matches()) return true;
        if ((await pill()).timer !== timer) throw new Error(`${what}: the next tick came first`);
        return false;
      }, `${what}: the screen showing the page's own picture after tick ${tick}`, 5000).catch(failed);
    }
  };

  const looks = [
    { name: 'listening', emit: 'dictation-state "recording"', label: 'Listening', ticks: true, speech: true },
    { name: 'writing', emit: 'dictation-state "processing"', label: 'Writing', ticks: true },
    { name: 'rest', emit: 'dictation-state "idle"', label: '' },
    { name: 'command-listening', emit: 'command-state "recording"', label: 'Listening (Vaver Avor)', ticks: true,
      speech: true },
    { name: 'command-writing', emit: 'command-state "processing"', label: 'Writing', ticks: true },
    { name: 'error', emit: 'command-error "Connection timed out"', label: 'Connection timed out', held: true },
    { name: 'rest-after-error', release: true, label: '' },
  ];
  for (const look of looks) {
    await animations('play');
    if (look.held) await holdCollapse();
    if (look.release) await releaseHeld();
    if (look.emit) await host.request(`emit ${look.emit}`);
    // While the microphone hears speech (the page keeps the last level) the waveform moves all the
    // time.
    if (look.speech) await host.request('emit audio-level 0.02');
    const size = look.label ? { width: 248, height: 30 } : { width: 120, height: 80 };
    await waitFor(async () => {
      const p = await pill();
      return p.label === look.label && p.expanded === Boolean(look.label) && !p.hidden;
    }, `${look.name}: the page's look`, 10000);
    const bar = await waitFor(() => {
      const g = barGeometry(host.child.pid, size.width);
      return g?.viewable ? g : null;
    }, `${look.name}: the window of ${size.width} x ${size.height}`, 10000);
    // The size's change over.
    await sleep(500);
    // The expanded pill's icon slot: its 22 pixels after the pill's border and inner space, and 3
    // more on each side.
    const iconSlot = (i) => look.label && i % size.width >= 10 && i % size.width < 38;
    await showsOwnPicture(bar, `${look.name}-moving`, look.ticks, iconSlot);
    if (look.speech) {
      // Silence: the waveform settles at its lowest bars.
      await host.request('emit audio-level 0');
      await sleep(3000);
    }
    await animations('pause');
    await showsOwnPicture(bar, look.name, look.ticks);
    probe('region', String(bar.x), String(bar.y), String(size.width), String(size.height), lookShot(look.name));
    t.diagnostic(`${look.name}: as the page's own picture`);
  }
  await animations('play');
});
