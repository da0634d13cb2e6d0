// The developer panel of a developer build, on the page-test program answering `is_dev_build`
// true, signed in through the e-mail form against the web double: each section's texts and calls,
// the Live State grid on the browser's clock, the event log, the live transcript overlay fed the
// program's events in the program's order, and a picture of the open panel.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binaryDir, launchBrowser, recordListens, startPageHost, startWebHost, waitFor } from './support.mjs';

const artefacts = path.join(binaryDir, 'tests', 'pages');
// The pages' own list of the events they hear (desktop-ui/event-names.js).
const NAMES = createRequire(import.meta.url)('../../desktop-ui/event-names.js');
// The page's clock starts here and stops a minute later, once signed in; the token the web double
// signs in with expires 125 s after that.
const CLOCK_START = Date.parse('2026-06-01T09:00:00Z');
const CLOCK_PAUSED = CLOCK_START + 60000;
const TOKEN_EXP = CLOCK_PAUSED / 1000 + 125;
const LIVE_STATE_CALLS = ['get_version', 'get_dictation_state', 'get_command_state', 'get_speech_model',
  'get_connection_status', 'get_hotkey_status'];

function base64url(value) {
  return Buffer.from(JSON.stringify(value)).toString('base64url');
}
const ACCESS_TOKEN = `${base64url({ alg: 'HS256' })}.${base64url({ sub: 'page-user', exp: TOKEN_EXP })}.c2ln`;

describe('the developer panel', () => {
  let web;
  let host;
  let browser;

  before(async () => {
    web = await startWebHost();
    await web.request(`script POST /auth/login 200 ${JSON.stringify({
      accessToken: ACCESS_TOKEN, refreshToken: 'page-refresh-token',
      user: { id: 'page-user', email: 'ada@example.org', name: 'Ada Lovelace' } })}`);
    // A start with the stored refresh token renews it into the same short token.
    await web.request(`script POST /auth/refresh 200 ${JSON.stringify({ accessToken: ACCESS_TOKEN })}`);
    host = await startPageHost({ QUILLOVOICE_API_URL: web.url });
    await host.request('answer is_dev_build true');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await web?.stop();
  });

  const emit = (event, payload) => host.request(`emit ${event} ${payload === undefined ? '' : JSON.stringify(payload)}`);

  // The main page on its own clock (paused once signed in), its bridge calls recorded; a command
  // named in window.__hold waits unsent until window.__release() is called.
  async function openPage({ signIn = true } = {}) {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    const page = await context.newPage();
    page.pendingCalls = new Set();
    page.on('websocket', (socket) => {
      socket.on('framesent', (frame) => {
        try {
          const m = JSON.parse(frame.payload);
          if (m.kind === 'invoke') page.pendingCalls.add(m.id);
        } catch { /* not a call */ }
      });
      socket.on('framereceived', (frame) => {
        try {
          page.pendingCalls.delete(JSON.parse(frame.payload).id);
        } catch { /* not an answer */ }
      });
    });
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
    await page.clock.install({ time: CLOCK_START });
    await recordListens(page);
    await page.addInitScript(() => {
      window.__calls = [];
      window.__hold = null;
      const held = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try {
          const m = JSON.parse(data);
          if (m.kind === 'invoke') {
            window.__calls.push([m.command, m.args]);
            if (m.command === window.__hold) {
              held.push(() => send.call(this, data));
              return undefined;
            }
          }
        } catch (e) { /* not a call */ }
        return send.call(this, data);
      };
      window.__release = () => { window.__hold = null; held.splice(0).forEach((go) => go()); };
    });
    await page.goto(host.address);
    // The wrench comes once the start-up's sign-in check is done: the refresh token of an earlier
    // sign-in may have signed the page in already.
    await page.locator('.dev-wrench').waitFor();
    const onLogin = await page.evaluate(() => document.querySelector('#view-login.active') !== null);
    if (signIn && onLogin) {
      await page.fill('#auth-email', 'ada@example.org');
      await page.fill('#auth-password', 'correct horse');
      await page.click('#auth-submit');
    }
    if (signIn) {
      await waitFor(() => page.evaluate(() => document.querySelector('#view-activity.active') !== null),
        'the activity view');
      await waitFor(() => page.evaluate(() => window.__quilloDevPanel.profile() !== null), 'the profile');
    } else {
      assert.equal(onLogin, true, 'signed out');
    }
    await page.clock.pauseAt(CLOCK_PAUSED);
    return page;
  }

  // Waits until every call the page sent has its answer.
  const answered = (page) => waitFor(() => page.pendingCalls.size === 0, 'the answers');
  const calls = (page) => page.evaluate(() => window.__calls.map((c) => c[0]));
  const toastTexts = (page) => page.$$eval('.toast', (all) => all.map((t) => t.textContent));
  const lastToast = async (page) => (await toastTexts(page)).at(-1);
  const cell = (page, row) => page.textContent(`.dev-grid dd[data-row="${row}"]`);
  const clickIn = (page, section, label) => page.locator('.dev-section', { hasText: section })
    .locator('.dev-section-body button', { hasText: label }).first().click();
  const openSection = (page, title) => page.click(`.dev-section-title:text-is("${title}")`);

  // Waits until every event emitted before has reached the page: they arrive in order.
  let marks = 0;
  async function settle(page) {
    const mark = `settled ${++marks}`;
    await emit('command-partial', mark);
    await waitFor(() => page.evaluate((m) => [...document.querySelectorAll('.dev-log-line')]
      .some((l) => l.textContent.endsWith(`"${m}"`)), mark), mark);
  }

  async function openPanel(page) {
    await page.click('.dev-wrench');
    await page.locator('.dev-panel').waitFor();
  }

  test('the wrench opens the panel: header, seven sections, only the first open, a title toggles its section', async () => {
    const page = await openPage();
    assert.equal(await page.isVisible('.dev-panel'), false);
    const box = await page.locator('.dev-wrench').boundingBox();
    assert.deepEqual([box.x, box.width, box.height, 860 - box.y - box.height], [12, 36, 36, 12]);
    await openPanel(page);
    assert.deepEqual(await page.$$eval('.dev-header span', (s) => s.map((e) => e.textContent)), ['Dev Tools', 'debug build']);
    assert.deepEqual(await page.$$eval('.dev-section-title', (s) => s.map((e) => e.textContent)),
      ['Event Triggers', 'STT Engine', 'UI Debug', 'Live State', 'Context Inspector', 'Event Log', 'Quick Actions']);
    assert.deepEqual(await page.$$eval('.dev-section', (s) => s.map((e) => e.classList.contains('open'))),
      [true, false, false, false, false, false, false]);
    const panel = await page.locator('.dev-panel').boundingBox();
    assert.deepEqual([panel.x, panel.width, 860 - panel.y - panel.height], [12, 340, 56]);
    await openSection(page, 'Event Triggers');
    await openSection(page, 'Event Log');
    assert.deepEqual(await page.$$eval('.dev-section', (s) => s.map((e) => e.classList.contains('open'))),
      [false, false, false, false, false, true, false]);
    await page.click('.dev-wrench');
    assert.equal(await page.isVisible('.dev-panel'), false);
    assert.deepEqual(page.problems, []);
  });

  test('event triggers change the page alone: the update banner, the overlay status, the Vaver Avor card, toasts, the review prompt', async () => {
    const page = await openPage();
    await openPanel(page);
    const before = (await calls(page)).length;
    const status = () => page.textContent('.dev-overlay-status-text');
    const rows = [
      ['Update Available', () => page.textContent('#update-banner-text'), 'v99.0.0 available'],
      ['Dict: Recording', status, 'Recording'],
      ['Dict: Idle', status, 'Ready'],
      ['Dict: Starting', status, 'Starting...'],
      ['Style Active', status, 'Recording (VS Code style)'],
      ['Dictation Error', () => lastToast(page), 'STT connection failed'],
      ['Cmd: Copying', () => page.textContent('#command-label'), 'Copying selection...'],
      ['Cmd: Recording', () => page.textContent('#command-label'), 'Speak your instruction...'],
      ['Cmd: Processing', () => page.textContent('#command-label'), 'Processing...'],
      ['Cmd: Done', () => page.textContent('#command-label'), 'Done!'],
      ['Command Error', () => lastToast(page), 'No instruction heard'],
      ['Hotkey Failed', () => lastToast(page), 'Global hotkeys failed to register. Restart the app.'],
      ['JWT Expired', () => lastToast(page), 'Session expired. Please sign in again.'],
      ['Review Prompt', () => page.isVisible('#review-prompt'), true],
    ];
    for (const [label, read, expected] of rows) {
      await clickIn(page, 'Event Triggers', label);
      assert.equal(await read(), expected, label);
    }
    assert.equal(await page.isVisible('#update-banner'), true);
    assert.equal(await page.isVisible('#command-card'), true);
    assert.deepEqual((await calls(page)).slice(before), [], 'no native call');
    await page.clock.runFor(2000);
    assert.equal(await page.isVisible('#command-card'), false, 'the card hides 2 s after "Done!"');
  });

  test('the STT engine drop-down follows get_speech_model and sets it, with the toasts of success and failure', async () => {
    const page = await openPage();
    await openPanel(page);
    await openSection(page, 'STT Engine');
    const select = page.locator('.dev-select');
    assert.deepEqual(await select.locator('option').allTextContents(), ['Default (u3-rt-pro)', 'universal-streaming-english']);
    assert.equal(await select.inputValue(), '');
    const cases = [
      ['universal-streaming-english', { model: 'universal-streaming-english' }, 'STT engine: universal-streaming-english'],
      ['', { model: null }, 'STT engine: u3-rt-pro'],
    ];
    for (const [value, args, toast] of cases) {
      await select.selectOption(value);
      await waitFor(async () => await lastToast(page) === toast, toast);
      const set = await page.evaluate(() => window.__calls.filter((c) => c[0] === 'set_speech_model').at(-1)[1]);
      assert.deepEqual(set, args);
    }
    // A page opened while the other model is set starts with it chosen.
    await select.selectOption('universal-streaming-english');
    const toastCount = (text) => page.locator('.toast', { hasText: text }).count();
    await waitFor(async () => await toastCount('STT engine: universal-streaming-english') === 2, 'the third toast');
    const again = await openPage();
    await openPanel(again);
    await waitFor(async () => await again.locator('.dev-select').inputValue() === 'universal-streaming-english',
      'the stored model chosen');
    await select.selectOption('');
    await waitFor(async () => await toastCount('STT engine: u3-rt-pro') === 2, 'the fourth toast');
    await host.request('fail set_speech_model the model store is gone');
    await select.selectOption('universal-streaming-english');
    await waitFor(async () => await lastToast(page) === 'Failed: the model store is gone', 'the failure toast');
    assert.equal(await page.$eval('.toast:last-child', (t) => t.className), 'toast error');
  });

  test('Live State refreshes every second while open, never while a refresh still waits, and the jwt expiry counts down to EXPIRED', async () => {
    // A renewal would replace the short token: the service refuses it during this test.
    await web.request('script POST /auth/refresh 500 {"error":"down"}');
    try {
      await liveStateRefreshes();
    } finally {
      await web.request(`script POST /auth/refresh 200 ${JSON.stringify({ accessToken: ACCESS_TOKEN })}`);
    }
  });

  async function liveStateRefreshes() {
    const signedOut = await openPage({ signIn: false });
    await openPanel(signedOut);
    await openSection(signedOut, 'Live State');
    await waitFor(async () => await cell(signedOut, 'version') === '1.0.31', 'the first refresh');
    assert.deepEqual([await cell(signedOut, 'jwt'), await cell(signedOut, 'jwt expiry')], ['none', '-']);

    const page = await openPage();
    const versionCalls = async () => (await calls(page)).filter((c) => c === 'get_version').length;
    const start = await versionCalls();
    await openPanel(page);
    await openSection(page, 'Live State');
    await waitFor(async () => await cell(page, 'hotkeys') !== '-', 'the first refresh');
    assert.equal(await versionCalls(), start + 1, 'one refresh on opening');
    const rows = await page.$$eval('.dev-grid dt', (all) => all.map((e) => e.textContent));
    assert.deepEqual(rows, ['version', 'dictation', 'command', 'speech model', 'connected', 'hotkeys', 'jwt', 'jwt expiry']);
    const values = await Promise.all(rows.map((row) => cell(page, row)));
    assert.deepEqual([...values.slice(0, 4), ...values.slice(6)],
      ['1.0.31', 'idle', 'idle', 'default (u3-rt-pro)', 'present', '2m 5s']);
    assert.match(values[4], /^(true|false)$/, 'connected');
    assert.match(values[5], /^(true|false)$/, 'hotkeys');

    const expiry = [];
    for (let i = 0; i < 3; i++) {
      await answered(page);
      await page.clock.runFor(1000);
      await waitFor(async () => await versionCalls() === start + 2 + i, `refresh ${i + 2}`);
      expiry.push(await cell(page, 'jwt expiry'));
    }
    assert.deepEqual(expiry, ['2m 4s', '2m 3s', '2m 2s']);

    // A refresh whose answers have not all come keeps the next ones from starting.
    await host.request('answer get_hotkey_status "held answer"');
    await answered(page);
    await page.evaluate(() => { window.__hold = 'get_hotkey_status'; });
    await page.clock.runFor(1000);
    const held = await versionCalls();
    await page.clock.runFor(3000);
    assert.equal(await versionCalls(), held, 'no refresh while one waits');
    await page.evaluate(() => window.__release());
    await waitFor(async () => await cell(page, 'hotkeys') === 'held answer', 'the held answer');
    await host.request('answer get_hotkey_status true');
    await answered(page);
    await page.clock.runFor(1000);
    await waitFor(async () => await versionCalls() === held + 1, 'the refreshes again');

    // A failed call shows "?"; past the token's exp the row reads EXPIRED.
    await host.request('fail get_command_state no state');
    await answered(page);
    await page.clock.fastForward(130000);
    await answered(page);
    await page.clock.runFor(1000);
    await waitFor(async () => await cell(page, 'command') === '?', 'the failed call');
    assert.equal(await cell(page, 'jwt expiry'), 'EXPIRED');
    await host.request('answer get_command_state "idle"');

    // Closed, the panel asks nothing.
    await page.click('.dev-wrench');
    const closed = await versionCalls();
    await page.clock.runFor(5000);
    assert.equal(await versionCalls(), closed);
  }

  test('the last latency shows the figures of the latest session-latency event that are present', async () => {
    const page = await openPage();
    await openPanel(page);
    await openSection(page, 'Live State');
    const cases = [
      [{ totalMs: 812, stopToFeMs: 120, feToFinalMs: 300, pipelineMs: 40, injectDurationMs: 52 },
        'total=812ms | stop→FE=120ms | FE→final=300ms | pipeline=40ms | paste=52ms'],
      [{ totalMs: 500, stopToFeMs: null, feToFinalMs: null, pipelineMs: 12, injectDurationMs: 30 },
        'total=500ms | pipeline=12ms | paste=30ms'],
    ];
    for (const [figures, text] of cases) {
      await emit('session-latency', figures);
      await waitFor(async () => await page.textContent('.dev-latency-text') === text, text);
    }
    assert.equal(await page.textContent('.dev-latency-label'), 'Last Latency:');
  });

  test('the panel hears the events the pages\' table gives it, beside the main page\'s own', async () => {
    const page = await openPage();
    const heard = await page.evaluate(() => [...new Set(window.__listened)].sort());
    assert.deepEqual(heard, [...new Set([...NAMES.main, ...NAMES.developerLogged, ...NAMES.developerUnlogged])].sort());
    await page.context().close();
  });

  test('the event log keeps the last 50 events as time, name and 80 characters of payload; copy and clear', async () => {
    const page = await openPage();
    await openPanel(page);
    await openSection(page, 'Event Log');
    const lines = () => page.$$eval('.dev-log-line', (all) => all.map((e) => e.textContent));
    for (const name of ['audio-level', 'mic-check-level', 'transcript-partial']) await emit(name, name === 'transcript-partial' ? 'hi' : 0.2);
    await emit('effective-mic', { name: 'Desk Mic', mic_type: 'usb', overridden: false });
    for (let i = 0; i < 54; i++) await emit('command-partial', `piece ${i}`);
    await emit('jwt-expired', null);
    await emit('command-result', { before: 'x'.repeat(100), after: 'y', session_id: 's' });
    const shown = await waitFor(async () => {
      const all = await lines();
      return all.at(-1)?.includes('command-result') ? all : null;
    }, 'the last event');
    // Only the last 50 stay: the pieces that remain are the latest, whatever else the program sent.
    assert.equal(shown.length, 50);
    const stamp = String.raw`^\[\d{2}:\d{2}:\d{2}\.\d{3}\] `;
    const pieces = shown.filter((l) => l.includes('command-partial'));
    assert.ok(pieces.length >= 40, pieces.length);
    pieces.forEach((line, i) => assert.match(line, new RegExp(`${stamp}command-partial: "piece ${54 - pieces.length + i}"$`)));
    assert.match(shown[48], new RegExp(`${stamp}jwt-expired$`));
    const payload = JSON.stringify({ before: 'x'.repeat(100), after: 'y', session_id: 's' }).slice(0, 80);
    assert.ok(shown[49].endsWith(`] command-result: ${payload}`), shown[49]);
    assert.equal(shown.some((l) => /audio-level|mic-check-level|transcript-partial|effective-mic/.test(l)), false);

    await clickIn(page, 'Event Log', 'Copy');
    await waitFor(async () => await page.textContent('.dev-section:has-text("Event Log") button:text-is("Copied!")'), 'Copied!');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), shown.join('\n'));
    await page.clock.runFor(1000);
    assert.equal(await page.isVisible('.dev-section:has-text("Event Log") button:text-is("Copy")'), true);
    await clickIn(page, 'Event Log', 'Clear');
    assert.deepEqual(await lines(), []);

    // A sign-in's tokens are hidden in the line; the rest of the payload stays.
    await emit('auth-complete', { accessToken: 'access-sentinel', refreshToken: 'refresh-sentinel', user: { email: 'a@b.c' } });
    const signIn = await waitFor(async () => (await lines()).find((l) => l.includes('auth-complete')), 'the auth-complete line');
    assert.ok(signIn.endsWith('auth-complete: {"accessToken":"[hidden]","refreshToken":"[hidden]","user":{"email":"a@b.c"}}'), signIn);
  });

  test('the context inspector waits for context-debug, then shows its fields and copies them', async () => {
    const page = await openPage();
    await openPanel(page);
    await openSection(page, 'Context Inspector');
    assert.equal(await page.textContent('.dev-context'), 'Waiting for dictation…');
    const facts = { appName: 'Slack', fieldEmpty: true, terms: ['Ada'] };
    await emit('context-debug', facts);
    await waitFor(async () => (await page.$$('.dev-context-line')).length === 3, 'the fields');
    assert.deepEqual(await page.$$eval('.dev-context-line', (all) => all.map((e) => e.textContent)),
      ['appName: Slack', 'fieldEmpty: true', 'terms: ["Ada"]']);
    await clickIn(page, 'Context Inspector', 'Copy Context JSON');
    await waitFor(async () => await page.isVisible('button:text-is("✓ Copied")'), 'the copied label');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), JSON.stringify(facts, null, 2));
    await page.clock.runFor(1500);
    assert.equal(await page.isVisible('button:text-is("Copy Context JSON")'), true);
  });

  test('quick actions: token refresh, debug snapshot, devtools, overlay, accessibility and the fake update', async () => {
    const page = await openPage();
    await openPanel(page);
    await openSection(page, 'Quick Actions');
    const action = (label) => clickIn(page, 'Quick Actions', label);
    const toastAppears = (text) => page.locator('.toast', { hasText: text }).first().waitFor();

    await action('Force Token Refresh');
    await toastAppears('Refreshing token...');
    assert.equal(await page.getAttribute('.toast:has-text("Refreshing token...")', 'class'), 'toast info');
    await toastAppears('Token refreshed');
    await web.request('script POST /auth/refresh 500 {"error":"down"}');
    await action('Force Token Refresh');
    await toastAppears('Refresh returned false');
    await web.request(`script POST /auth/refresh 200 ${JSON.stringify({ accessToken: ACCESS_TOKEN })}`);

    await action('Copy Debug Snapshot');
    await toastAppears('Debug snapshot copied');
    const snapshot = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    assert.deepEqual(Object.keys(snapshot), ['profile', 'dictation', 'command', 'connection', 'hotkeys', 'version', 'timestamp']);
    assert.equal(snapshot.profile.email, 'ada@example.org');
    assert.deepEqual([snapshot.dictation, snapshot.command, snapshot.version], ['idle', 'idle', '1.0.31']);
    assert.equal(typeof snapshot.connection, 'boolean');
    assert.equal(typeof snapshot.hotkeys, 'boolean');
    assert.equal(snapshot.timestamp, new Date(Date.parse(snapshot.timestamp)).toISOString());

    const toastsBefore = (await toastTexts(page)).length;
    await action('Open DevTools');
    await waitFor(async () => (await calls(page)).includes('open_devtools'), 'open_devtools');
    await host.request('fail open_devtools window main has no web inspector');
    await action('Open DevTools');
    await toastAppears('DevTools: window main has no web inspector');
    assert.equal((await toastTexts(page)).length, toastsBefore + 1, 'only the failure shows a toast');

    await action('Toggle Live Overlay');
    await toastAppears('Live transcript overlay enabled');
    assert.equal(await page.isChecked('.dev-check input'), true);
    await action('Toggle Live Overlay');
    await toastAppears('Live transcript overlay disabled');

    await action('Fix Accessibility (macOS)');
    await toastAppears('Not needed on this platform');
    assert.equal(await page.getAttribute('.toast:has-text("Not needed on this platform")', 'class'), 'toast success');

    await action('Fake Update Available');
    await waitFor(async () => await page.textContent('#update-banner-text') === 'v9.9.9 available', 'the update banner');
    assert.deepEqual(await page.evaluate(() => window.__calls.filter((c) => c[0] === 'emit_fake_update').map((c) => c[1])),
      [{ version: '9.9.9' }]);
    await host.request('fail emit_fake_update gone');
    await action('Fake Update Available');
    await toastAppears('emit_fake_update not available');
  });

  test('the live transcript overlay follows a dictation sent in the program\'s order, only while it is on', async () => {
    const page = await openPage();
    await openPanel(page);
    await emit('dictation-state', 'starting');
    await emit('dictation-state', 'recording');
    await settle(page);
    assert.equal(await page.isVisible('.dev-overlay'), false, 'off at start: the list stays');
    await emit('dictation-state', 'idle');

    await openSection(page, 'UI Debug');
    await page.check('.dev-check input');
    await page.locator('.toast', { hasText: 'Live transcript overlay enabled' }).waitFor();
    const text = (selector) => page.textContent(selector);
    await emit('dictation-state', 'starting');
    await waitFor(async () => await page.isVisible('.dev-overlay'), 'the overlay');
    assert.equal(await page.isVisible('#activity-list'), false, 'the overlay takes the list\'s place');
    assert.equal(await text('.dev-overlay-status-text'), 'Starting...');
    await emit('effective-mic', { name: 'Desk Mic', mic_type: 'usb', overridden: true });
    await emit('dictation-state', 'recording');
    await emit('style-active', { appName: 'Slack', icon: 'slack', preset: 'casual' });
    await waitFor(async () => await text('.dev-overlay-status-text') === 'Recording (Slack style)', 'the style');
    assert.equal(await text('.dev-overlay-mic'), 'Using Desk Mic for best accuracy');
    const width = () => page.$eval('.dev-overlay-level-bar', (e) => [e.style.width, e.classList.contains('loud')]);
    for (const [level, expected] of [[0.1, ['50%', false]], [0.17, ['85%', true]], [0.5, ['100%', true]], [0, ['0%', false]]]) {
      await emit('audio-level', level);
      await waitFor(async () => JSON.stringify(await width()) === JSON.stringify(expected), `level ${level}`);
    }
    await emit('transcript-partial', 'hello wor');
    await waitFor(async () => await text('.dev-overlay-partial') === 'hello wor', 'the partial');
    const segments = ['hello world', { text: ',', type: 'punctuation' }, 'how are you', { text: '\n\n', type: 'newline' },
      'next', { text: '\n', type: 'newline' }, 'line'];
    for (const segment of segments) await emit('transcript-final', segment);
    await emit('transcript-partial', 'and mo');
    await waitFor(async () => await text('.dev-overlay-partial') === 'and mo', 'the last partial');
    assert.equal(await text('.dev-overlay-final'), 'hello world, how are you\n\nnext\nline ');
    assert.equal(await text('.dev-overlay-words'), '7');
    await page.clock.runFor(65000);
    assert.equal(await text('.dev-overlay-session'), '1:05');
    await page.click('.dev-wrench');
    await page.screenshot({ path: path.join(artefacts, 'dev-overlay.png') });

    await emit('dictation-state', 'processing');
    await waitFor(async () => !(await page.isVisible('.dev-overlay')), 'the list back');
    assert.equal(await page.isVisible('#activity-list'), true);
    await emit('dictation-state', 'idle');
    await emit('dictation-state', 'starting');
    await waitFor(async () => await text('.dev-overlay-final') === '', 'a fresh session');
    assert.deepEqual([await text('.dev-overlay-words'), await text('.dev-overlay-session')], ['0', '0:00']);
    await emit('dictation-state', 'idle');
    assert.deepEqual(page.problems, []);
  });

  test('a picture of the open panel', async () => {
    const page = await openPage();
    await openPanel(page);
    await openSection(page, 'Live State');
    await waitFor(async () => await cell(page, 'hotkeys') === 'true', 'the grid');
    await emit('command-partial', 'make it shorter');
    await openSection(page, 'Event Log');
    await waitFor(async () => (await page.$$('.dev-log-line')).length > 0, 'a log line');
    await page.screenshot({ path: path.join(artefacts, 'dev-panel.png') });
  });
});
