// The Vezov page on the page-test program, on the browser's clock: clicks on the icon, the states
// and their labels, the connection-error labels, the stop button, the waveform's arithmetic, the
// window calls made only on change, and the pictures of the pill. One test runs a real dictation
// on the scripted microphone and opens the page while it records.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binaryDir, launchBrowser, openPage, startPageHost, waitFor } from './support.mjs';

const artefacts = path.join(binaryDir, 'tests', 'pages', 'artefacts');

const MAX = [0.22, 0.34, 0.68, 0.60, 1.0, 0.60, 0.68, 0.34, 0.22];
const MIN = [0.10, 0.16, 0.28, 0.24, 0.54, 0.24, 0.28, 0.16, 0.10];
const REACTIVITY = [0.28, 0.40, 0.64, 0.56, 0.34, 0.56, 0.64, 0.40, 0.28];
const SWAY = [0.032, 0.050, 0.082, 0.070, 0.040, 0.070, 0.082, 0.050, 0.032];
const clamp = (v, low, high) => Math.min(Math.max(v, low), high);
const drawn = (heights) => heights.map((h) => Number(Math.max(h * 17.2, 1.4).toFixed(2)));

// One 33 ms frame of the live waveform from state `w` and the latest level.
function liveFrame(w, level) {
  const raw = Math.min(level * 3.2, 1);
  const smoothed = raw > w.smoothed ? 0.5 * w.smoothed + 0.5 * raw : 0.85 * w.smoothed + 0.15 * raw;
  const intensity = Math.sqrt(Math.min(smoothed / 0.25, 1));
  const lift = intensity ** 0.72;
  const audioPhase = w.audioPhase + 0.42 + 0.48 * intensity;
  const heights = w.heights.map((h, i) => {
    const target = clamp(MIN[i] + (MAX[i] - MIN[i]) * lift * 1.12 + intensity * REACTIVITY[i] * 0.22 +
      intensity * SWAY[i] * Math.sin(audioPhase + 0.72 * i), MIN[i], MAX[i]);
    return h + 0.74 * (target - h);
  });
  return { ...w, smoothed, audioPhase, heights };
}

// One 42 ms frame of the idle motion.
function idleFrame(w, hovered) {
  const idlePhase = w.idlePhase + 0.22;
  const hoverPhase = w.hoverPhase + (hovered ? 0.38 : 0.18);
  const heights = w.heights.map((h, i) => {
    const wobble = 0.08 * Math.sin(idlePhase + 0.55 * i);
    const hoverLift = hovered ? 0.14 * Math.sin(hoverPhase + 0.9 * i) + 0.08 : 0;
    return h + 0.28 * (clamp(MIN[i] * (0.96 + wobble + hoverLift), 0.038, MAX[i]) - h);
  });
  return { ...w, idlePhase, hoverPhase, heights };
}

function assertDrawn(actual, expectedHeights, what) {
  const expected = drawn(expectedHeights);
  actual.forEach((value, i) => assert.ok(Math.abs(value - expected[i]) <= 0.0100001,
    `${what}: bar ${i + 1} is ${value}, the formula gives ${expected[i]}`));
}

// The bridge's command calls of a page, read off its WebSocket: [command, args] each.
function recordCalls(page) {
  const calls = [];
  page.on('websocket', (socket) => socket.on('framesent', (frame) => {
    try {
      const message = JSON.parse(frame.payload);
      if (message.kind === 'invoke') calls.push([message.command, message.args]);
    } catch {
      // not a call
    }
  }));
  return calls;
}

describe('the Vezov page', () => {
  let host;
  let browser;

  before(async () => {
    fs.mkdirSync(artefacts, { recursive: true });
    host = await startPageHost();
    await host.request('window quillo-bar quillo-bar.html');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  // The page with its clock paused from the start, so no timer runs unless a test runs the clock.
  async function openBar(context) {
    const page = await context.newPage();
    page.calls = recordCalls(page);
    page.problems = [];
    page.on('pageerror', (error) => page.problems.push(error.message));
    await page.clock.install();
    await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
    await page.goto(host.pageAddress('quillo-bar.html'));
    await page.evaluate(async () => {
      await window.__quilloPageTest.ready;
      window.heard = [];
      for (const name of ['dictation-state', 'command-state', 'dictation-error', 'command-error',
        'audio-level', 'dictation-complete', 'command-result']) {
        window.__QUILLO__.listen(name, (e) => window.heard.push(e.event));
      }
    });
    return page;
  }

  // Sends an event to every window and waits until the page has handled it.
  async function emit(page, event, payload) {
    const before = await page.evaluate(() => window.heard.length);
    await host.request(`emit ${event} ${JSON.stringify(payload)}`);
    await waitFor(() => page.evaluate((n) => window.heard.length > n, before), `the ${event} event`);
  }

  // Every call the page has made so far: a call of its own after them comes back last.
  async function callsSoFar(page) {
    await page.evaluate(() => window.__QUILLO__.invoke('get_version'));
    await waitFor(() => page.calls.some(([c]) => c === 'get_version'), 'the fence call');
    const calls = page.calls.splice(0).filter(([c]) => c !== 'get_version');
    return calls;
  }

  const named = (calls, name) => calls.filter(([c]) => c === name);
  const pillText = (page) => page.evaluate(() => ({
    expanded: document.getElementById('pill').classList.contains('expanded'),
    label: document.getElementById('label').textContent,
    timer: document.getElementById('timer').textContent,
  }));

  test('clicks on the icon: short and still toggles once, held or dragged does not, double-click resets', async () => {
    const context = await browser.newContext({ viewport: { width: 248, height: 80 } });
    const page = await openBar(context);
    const start = await callsSoFar(page);
    // At load: clicks pass through (the page starts believing it takes them), the running session
    // is asked for, and no frame call, since the window starts collapsed.
    assert.deepEqual(start, [['set_pulse_interactive', { interactive: false }], ['get_dictation_state', {}],
      ['get_command_state', {}]]);

    const centre = async () => {
      const box = await page.locator('#icon-slot').boundingBox();
      return [box.x + box.width / 2, box.y + box.height / 2];
    };
    const rows = [
      ['held 201 ms', 201, 0, 0, 0],
      ['held 200 ms', 200, 0, 0, 0],
      ['dragged 5 px across', 0, 5, 0, 0],
      ['dragged 5 px down', 0, 0, 5, 0],
      ['held 199 ms, moved 4 px', 199, 4, 4, 1],
      ['a plain click', 0, 0, 0, 1],
    ];
    for (const [what, holdMs, dx, dy, toggles] of rows) {
      const [x, y] = await centre();
      await page.mouse.move(x, y);
      await page.mouse.down();
      if (holdMs) await page.clock.runFor(holdMs);
      if (dx || dy) await page.mouse.move(x + dx, y + dy);
      await page.mouse.up();
      await page.clock.runFor(1000);
      const calls = await callsSoFar(page);
      assert.equal(named(calls, 'set_pulse_click_instant').length, 1, what);
      assert.equal(named(calls, 'pulse_click_toggle_dictation_cmd').length, toggles, what);
      assert.equal(calls.length, 1 + toggles, what);
    }

    // A click toggles once no second press can follow: after the desktop's double-click time, 400 ms
    // where the shell names none (this one).
    assert.equal(await page.evaluate(() => window.__QUILLO__.doubleClickMs), null);
    const [cx, cy] = await centre();
    await page.mouse.click(cx, cy);
    await page.clock.runFor(399);
    assert.equal(named(await callsSoFar(page), 'pulse_click_toggle_dictation_cmd').length, 0, 'after 399 ms');
    await page.clock.runFor(1);
    assert.equal(named(await callsSoFar(page), 'pulse_click_toggle_dictation_cmd').length, 1, 'after 400 ms');

    const [x, y] = await centre();
    await page.mouse.dblclick(x, y);
    await page.clock.runFor(100);
    await page.mouse.click(x, y);  // within 400 ms of the double-click: ignored
    await page.clock.runFor(1000);
    let calls = await callsSoFar(page);
    assert.equal(named(calls, 'reset_pulse_position').length, 1);
    assert.equal(named(calls, 'pulse_click_toggle_dictation_cmd').length, 0);

    // While a Vaver Avor runs the icon does nothing.
    await emit(page, 'command-state', 'recording');
    assert.equal((await pillText(page)).label, 'Listening (Vaver Avor)');
    await callsSoFar(page);
    const [ex, ey] = await centre();
    await page.mouse.click(ex, ey);
    await page.clock.runFor(1000);
    calls = await callsSoFar(page);
    assert.equal(named(calls, 'pulse_click_toggle_dictation_cmd').length, 0);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test('states: labels, timer, window calls only on change, and the pictures of the pill', async () => {
    const context = await browser.newContext({ viewport: { width: 248, height: 80 } });
    const page = await openBar(context);
    await callsSoFar(page);
    await page.screenshot({ path: path.join(artefacts, 'vezov-at-rest.png') });
    assert.deepEqual(await pillText(page), { expanded: false, label: '', timer: '' });
    const size = () => page.evaluate(() => {
      const box = document.getElementById('pill').getBoundingClientRect();
      return [box.width, box.height];
    });
    assert.deepEqual(await size(), [32, 26]);

    await emit(page, 'dictation-state', 'starting');
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Listening', timer: '' });
    await emit(page, 'dictation-state', 'recording');
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Listening', timer: '0:00' });
    await page.clock.runFor(65000);
    assert.equal((await pillText(page)).timer, '1:05');
    await page.clock.runFor(300);  // the size change's transition
    assert.deepEqual(await size(), [248, 30]);
    await emit(page, 'audio-level', 0.3);
    await page.clock.runFor(330);
    await page.screenshot({ path: path.join(artefacts, 'vezov-listening.png') });
    await emit(page, 'dictation-state', 'processing');
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Writing', timer: '1:05' });
    // One expansion: mouse input on once, the expanded frame asked for once.
    assert.deepEqual(await callsSoFar(page), [['set_pulse_interactive', { interactive: true }],
      ['sync_pulse_window', { expanded: true }]]);

    await emit(page, 'dictation-complete', { aborted: false });
    assert.deepEqual(await pillText(page), { expanded: false, label: '', timer: '' });
    await emit(page, 'dictation-state', 'idle');
    await page.clock.runFor(100);  // the frame in which the collapsed pill shows again
    assert.deepEqual(await callsSoFar(page), [['set_pulse_interactive', { interactive: false }],
      ['sync_pulse_window', { expanded: false }]]);

    for (const [state, label] of [['copying', 'Listening (Vaver Avor)'], ['recording', 'Listening (Vaver Avor)'],
      ['processing', 'Writing']]) {
      await emit(page, 'command-state', state);
      assert.deepEqual(await pillText(page), { expanded: true, label, timer: '0:00' }, state);
    }
    await emit(page, 'command-result', { before: 'a', after: 'b', session_id: 's1' });
    assert.equal((await pillText(page)).expanded, false);
    await page.clock.runFor(100);
    await callsSoFar(page);

    // The native cursor watcher's hover at rest turns mouse input on and shows the hint; leaving
    // turns it off; pulse-interactive-sync only changes the page's belief.
    await host.request('emit pulse-hover {"hovering":true}');
    await waitFor(() => page.evaluate(() => document.getElementById('pill-wrap').classList.contains('hinted')),
      'the hint');
    await host.request('emit pulse-hover {"hovering":false}');
    await waitFor(() => page.evaluate(() => !document.getElementById('pill-wrap').classList.contains('hinted')),
      'the hint gone');
    await host.request('emit pulse-interactive-sync {"interactive":true}');
    await host.request('emit pulse-hover {"hovering":true}');
    await waitFor(() => page.evaluate(() => document.getElementById('pill-wrap').classList.contains('hinted')),
      'the hint again');
    const hoverCalls = named(await callsSoFar(page), 'set_pulse_interactive').map(([, args]) => args.interactive);
    assert.deepEqual(hoverCalls, [true, false]);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test('connection errors show their label for 1,000 ms; other errors leave the pill as it is', async () => {
    const context = await browser.newContext({ viewport: { width: 248, height: 80 } });
    const page = await openBar(context);
    const rows = [
      ['dictation-error', 'Token request timed out after 10 s', 'Connection timed out'],
      ['dictation-error', 'The service is busy', 'Service busy'],
      ['command-error', 'Server error (500)', 'Server error'],
      ['dictation-error', 'HTTP 503: Service temporarily unavailable', 'Server error'],
      ['command-error', 'No internet connection', 'Check internet'],
      ['dictation-error', 'WebSocket closed', 'Connection failed'],
      ['command-error', 'Connection refused', 'Connection failed'],
    ];
    for (const [event, raw, label] of rows) {
      await emit(page, event, raw);
      assert.deepEqual(await pillText(page), { expanded: true, label, timer: '' }, raw);
      if (label === 'Connection timed out') {
        // The paused page clock holds the label; the size change's transition runs on real time.
        await page.waitForTimeout(400);
        await page.screenshot({ path: path.join(artefacts, 'vezov-error-label.png') });
      }
      await page.clock.runFor(999);
      assert.equal((await pillText(page)).label, label, raw);
      await page.clock.runFor(1);
      assert.deepEqual(await pillText(page), { expanded: false, label: '', timer: '' }, raw);
    }

    // During a recording: the missing-audio warning changes nothing; a time-out ends in the label
    // and then the pill at rest.
    await emit(page, 'dictation-state', 'recording');
    await page.clock.runFor(2000);
    await emit(page, 'dictation-error',
      'No audio detected \u2014 microphone may need permission. Try stopping and starting again.');
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Listening', timer: '0:02' });
    await emit(page, 'dictation-error', 'Speech connection timed out');
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Connection timed out', timer: '' });
    // The session's end right after its error leaves the label its full second.
    await emit(page, 'dictation-state', 'idle');
    await page.clock.runFor(999);
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Connection timed out', timer: '' });
    await page.clock.runFor(1);
    assert.deepEqual(await pillText(page), { expanded: false, label: '', timer: '' });
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  // A start that fails at once sends "starting" and "idle" a few milliseconds apart; a second one
  // can follow before the first collapse has shown the small pill again. Its "idle" still ends at
  // rest, and the pill is not left hidden.
  test('two starts that fail at once, one after the other, end at rest', async () => {
    const context = await browser.newContext({ viewport: { width: 248, height: 80 } });
    const page = await openBar(context);
    const hidden = () => page.evaluate(() => document.getElementById('pill').classList.contains('hidden-now'));
    for (const state of ['starting', 'idle', 'starting']) await emit(page, 'dictation-state', state);
    // The second start shows its expanded pill at once, not after the first collapse's frame.
    assert.deepEqual(await pillText(page), { expanded: true, label: 'Listening', timer: '' });
    assert.equal(await hidden(), false);
    await emit(page, 'dictation-state', 'idle');
    await page.clock.runFor(100);
    assert.deepEqual(await pillText(page), { expanded: false, label: '', timer: '' });
    assert.equal(await hidden(), false);
    assert.deepEqual(named(await callsSoFar(page), 'sync_pulse_window').map(([, a]) => a.expanded).slice(-3),
      [false, true, false]);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test('the stop button stops a recording and aborts while processing, for both modes', async () => {
    const context = await browser.newContext({ viewport: { width: 248, height: 80 } });
    const page = await openBar(context);
    await callsSoFar(page);
    const rows = [
      ['dictation-state', 'recording', 'stop_dictation'],
      ['dictation-state', 'processing', 'abort_dictation_processing'],
      ['command-state', 'recording', 'stop_command'],
      ['command-state', 'processing', 'abort_command_processing'],
    ];
    for (const [event, state, command] of rows) {
      await emit(page, event, state);
      await page.clock.runFor(300);
      await page.evaluate(() => document.getElementById('stop').click());
      const calls = (await callsSoFar(page)).map(([c]) => c).filter((c) => !c.includes('pulse'));
      assert.deepEqual(calls, [command], `${event} ${state}`);
    }
    await context.close();
  });

  test('waveform: each 33 ms frame follows the live and decay formulas, each 42 ms idle frame the idle one', async () => {
    const context = await browser.newContext();
    const page = await openBar(context);
    const wave = () => page.evaluate(() => window.__quilloPageTest.wave());
    const heights = () => page.evaluate(() => window.__quilloPageTest.barHeights());

    // Idle frames at rest, then with the pointer over the pill.
    let expected = await wave();
    for (const hovered of [false, false, false, true, true]) {
      if (hovered) await page.evaluate(() => document.getElementById('pill').dispatchEvent(new MouseEvent('mouseenter')));
      await page.clock.runFor(42);
      expected = idleFrame(expected, hovered);
      assertDrawn(await heights(), expected.heights, `idle frame, hovered ${hovered}`);
    }
    await page.evaluate(() => document.getElementById('pill').dispatchEvent(new MouseEvent('mouseleave')));

    await emit(page, 'dictation-state', 'recording');
    expected = { ...(await wave()), heights: MIN.slice() };
    assert.equal(expected.smoothed, 0);
    assertDrawn(await heights(), MIN, 'bars at the minimum');
    for (const level of [0.02, 0.08, 0.3, 0.3, 0.0, 0.6, 0.05, 0.001]) {
      await emit(page, 'audio-level', level);
      await page.clock.runFor(33);
      expected = liveFrame(expected, level);
      assertDrawn(await heights(), expected.heights, `live frame at level ${level}`);
    }
    const exact = await wave();
    expected.heights.forEach((h, i) => assert.ok(Math.abs(h - exact.heights[i]) < 1e-12, `bar ${i + 1} exactly`));

    // The level is read per frame, not per event: two frames without an event use the same level.
    await page.clock.runFor(66);
    expected = liveFrame(liveFrame(expected, 0.001), 0.001);
    assertDrawn(await heights(), expected.heights, 'two frames on one level');

    await emit(page, 'dictation-state', 'processing');
    for (let frame = 0; frame < 5; frame++) {
      await page.clock.runFor(33);
      expected = { ...expected, heights: expected.heights.map((h, i) => h + 0.15 * (MIN[i] - h)) };
      assertDrawn(await heights(), expected.heights, `decay frame ${frame + 1}`);
    }
    // The decay stops once every bar is within 0.005 of its minimum.
    await page.clock.runFor(33 * 60);
    const settled = (await wave()).heights;
    settled.forEach((h, i) => assert.ok(Math.abs(h - MIN[i]) < 0.005));
    await page.clock.runFor(33 * 5);
    assert.deepEqual((await wave()).heights, settled);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test('at rest the page changes nothing on its own, and its idle motion still follows the formula, over an hour too', async () => {
    const context = await browser.newContext();
    const page = await openBar(context);
    const wave = () => page.evaluate(() => window.__quilloPageTest.wave());
    await page.evaluate(() => {
      window.changes = 0;
      new MutationObserver((records) => { window.changes += records.length; })
        .observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
    });
    let expected = await wave();
    const rows = [
      // [rest in ms, frames of 42 ms, the pointer over the pill during them]
      [10 * 42, 10, false],
      [30 * 42 + 41, 30, true],
      [1, 1, true],  // the 41 ms left over above and this one make a frame
      [3600 * 1000, 85714, false],
    ];
    for (const [ms, frames, hovered] of rows) {
      if (hovered !== expected.hovered) {
        await page.evaluate((on) => document.getElementById('pill')
          .dispatchEvent(new MouseEvent(on ? 'mouseenter' : 'mouseleave')), hovered);
        expected = { ...(await wave()), hovered };
      }
      await page.evaluate(() => { window.changes = 0; });
      await page.clock.runFor(ms);
      assert.equal(await page.evaluate(() => window.changes), 0, `${ms} ms at rest: the page was changed`);
      for (let i = 0; i < frames; i++) expected = { ...idleFrame(expected, hovered), hovered };
      const now = await wave();
      for (const key of ['idlePhase', 'hoverPhase']) {
        assert.ok(Math.abs(now[key] - expected[key]) < 1e-6, `${ms} ms: ${key} ${now[key]}, the formula gives ${expected[key]}`);
      }
      now.heights.forEach((h, i) => assert.ok(Math.abs(h - expected.heights[i]) < 1e-6,
        `${ms} ms: bar ${i + 1} ${h}, the formula gives ${expected.heights[i]}`));
    }
    // The next recording starts from the minimum heights, whatever the rest shaped.
    await emit(page, 'dictation-state', 'recording');
    assertDrawn(await page.evaluate(() => window.__quilloPageTest.barHeights()), MIN, 'bars at the minimum');
    assert.deepEqual(page.problems, []);
    await context.close();
  });
});

describe('the Vezov page opened while a dictation records', () => {
  let host;
  let browser;
  let service;
  const held = [];

  before(async () => {
    // The web service holds the speech-token request, so the dictation stays in its recording.
    service = http.createServer((request, response) => {
      if (request.url.startsWith('/stt/token')) {
        held.push(response);
        return;
      }
      response.writeHead(200, { 'content-type': 'application/json' }).end('{}');
    });
    await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
    host = await startPageHost({ QUILLOVOICE_API_URL: `http://127.0.0.1:${service.address().port}` });
    await host.request('microphone');
    await host.request('window quillo-bar quillo-bar.html');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    for (const response of held) response.destroy();
    service?.closeAllConnections();
    await new Promise((resolve) => service?.close(resolve));
  });

  test('shows "Listening" and a running timer at once', async () => {
    const context = await browser.newContext({ viewport: { width: 248, height: 80 } });
    const main = await openPage(context, host.address);
    const state = await main.evaluate(async () => {
      await window.__QUILLO__.invoke('set_jwt', { token: 'jwt-page-test' });
      await window.__QUILLO__.invoke('start_dictation');
      return window.__QUILLO__.invoke('get_dictation_state');
    });
    assert.equal(state, 'recording');

    const bar = await context.newPage();
    await bar.clock.install();
    await bar.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
    await bar.goto(host.pageAddress('quillo-bar.html'));
    await bar.evaluate(() => window.__quilloPageTest.ready);
    const shown = () => bar.evaluate(() => [document.getElementById('pill').classList.contains('expanded'),
      document.getElementById('label').textContent, document.getElementById('timer').textContent]);
    assert.deepEqual(await shown(), [true, 'Listening', '0:00']);
    await bar.clock.runFor(1000);
    assert.deepEqual(await shown(), [true, 'Listening', '0:01']);

    await main.evaluate(() => window.__QUILLO__.invoke('stop_dictation'));
    await context.close();
  });
});
