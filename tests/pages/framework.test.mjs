// The page framework on the page-test program: views and navigation, events per window, the
// window buttons, and (with the browser's clock) toasts, de-bounced buttons and error texts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, sourceDir, startPageHost, waitFor } from './support.mjs';

// Every string literal of the program's sources.
function programLiterals() {
  const literals = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(cpp|hpp)$/.test(entry.name)) {
        for (const m of fs.readFileSync(full, 'utf8').matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) literals.push(m[1]);
      }
    }
  };
  walk(path.join(sourceDir, 'src'));
  return literals;
}

const activeViews = (page) => page.evaluate(() => [...document.querySelectorAll('.view.active')].map((v) => v.id));

describe('the page framework', () => {
  let host;
  let browser;

  before(async () => {
    host = await startPageHost();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  async function openMain(context) {
    const page = await openPage(context, host.address);
    await page.evaluate(() => window.__quilloPageTest.ready);
    // Every event the page hears lands here too, so a test knows when one has arrived.
    await page.evaluate(() => {
      window.heard = [];
      for (const name of ['navigate', 'probe']) {
        window.__QUILLO__.listen(name, (e) => window.heard.push([e.event, e.payload]));
      }
    });
    return page;
  }

  test('navigate: ignored before a profile unless "login"; a tap on close hides the main window once', async () => {
    const context = await browser.newContext();
    const page = await openMain(context);
    await host.request('emit navigate "settings"');
    await waitFor(() => page.evaluate(() => window.heard.length === 1), 'the navigate event');
    assert.deepEqual(await activeViews(page), ['view-login']);

    await page.evaluate(() => window.__quilloPageTest.showView('settings'));
    assert.deepEqual(await activeViews(page), ['view-settings']);
    await host.request('emit navigate "login"');
    await waitFor(async () => (await activeViews(page))[0] === 'view-login', 'the login view');

    await page.click('#view-login [data-window="close"]');
    await waitFor(async () => (await host.records()).includes('window main hide'), 'the hide');
    await page.waitForTimeout(300);
    assert.equal((await host.records()).filter((line) => line === 'window main hide').length, 1);
    assert.deepEqual(page.problems, []);
    await context.close();
  });

  test('an event to one window reaches only its pages; one to all reaches both; unlisten stops it', async () => {
    await host.request('window quillo-bar quillo-bar.html');
    const context = await browser.newContext();
    const main = await openMain(context);
    const bar = await openPage(context, host.pageAddress('quillo-bar.html'));
    await bar.evaluate(async () => {
      window.kept = [];
      window.dropped = [];
      window.stopDropped = await window.__QUILLO__.listen('probe', (e) => window.dropped.push(e.payload));
      await window.__QUILLO__.listen('probe', (e) => window.kept.push(e.payload));
      // A call answered means the connection is open and the window's events will arrive.
      await window.__QUILLO__.invoke('get_version');
    });

    await host.request('emit_to quillo-bar probe {"n":1}');
    await host.request('emit probe {"n":2}');
    await waitFor(() => bar.evaluate(() => window.kept.length === 2), 'the events on the Vezov page');
    await waitFor(() => main.evaluate(() => window.heard.length === 1), 'the event on the main page');
    assert.deepEqual(await main.evaluate(() => window.heard), [['probe', { n: 2 }]]);

    await bar.evaluate(() => window.stopDropped());
    await host.request('emit probe {"n":3}');
    await waitFor(() => bar.evaluate(() => window.kept.length === 3), 'the third event');
    assert.deepEqual(await bar.evaluate(() => [window.kept, window.dropped]),
      [[{ n: 1 }, { n: 2 }, { n: 3 }], [{ n: 1 }, { n: 2 }]]);
    await context.close();
  });

  test('helpers on the browser\'s clock: views, toasts, de-bounced taps, error texts', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(host.address);
    await page.evaluate(() => window.__quilloPageTest.ready);
    await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));

    await page.evaluate(() => window.__quilloPageTest.showView('home'));
    assert.deepEqual(await activeViews(page), ['view-activity']);
    const marked = await page.evaluate(() => [...document.querySelectorAll('.top-bar')].map(
      (bar) => [...bar.querySelectorAll('.tab.active')].map((tab) => tab.textContent)));
    assert.deepEqual(marked, [['Activity'], ['Activity'], ['Activity'], ['Activity']]);

    await page.evaluate(() => { window.toast = window.__quilloPageTest.showToast('Saved', 'success'); });
    const toastShown = () => page.evaluate(() => window.toast.isConnected);
    await page.clock.runFor(4199);
    assert.equal(await toastShown(), true);
    await page.clock.runFor(1);
    assert.equal(await toastShown(), false);

    await page.evaluate(() => {
      const button = document.createElement('button');
      button.id = 'probe-button';
      document.body.appendChild(button);
      window.runs = 0;
      window.__quilloPageTest.bind('#probe-button', () => { window.runs += 1; });
      window.tap = () => {
        button.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, cancelable: true }));
        button.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
      };
    });
    const tapAfter = async (ms) => {
      await page.clock.runFor(ms);
      return page.evaluate(() => { window.tap(); return window.runs; });
    };
    assert.equal(await tapAfter(0), 1);
    assert.equal(await tapAfter(249), 1);
    assert.equal(await tapAfter(1), 2);

    const rows = [
      ['Token request failed: HTTP 503', 'Service temporarily unavailable — try again'],
      ['HTTP 502 Bad Gateway', 'Service temporarily unavailable — try again'],
      ['HTTP 500', 'Server error — try again in a moment'],
      ['WebSocket closed', 'Connection lost — reconnecting...'],
      ['WebSocket connection failed: refused', 'Connection failed — check your internet'],
      ['Unknown provider x', 'Connection failed'],
      ['Clipboard error: busy', "Couldn't access clipboard"],
      ['Failed to read clipboard: x', "Couldn't access clipboard"],
      ['Copy dispatch failed', "Couldn't copy selected text"],
      ['headless-keys init failed: no keyboard input simulator', 'Text input failed — restart app'],
      ['Key press failed: x', 'Text input failed — restart app'],
      ['Key click failed: x', 'Text input failed — restart app'],
      ['Key release failed: x', 'Text input failed — restart app'],
      ['Text injection failed: x', "Couldn't paste text — try Ctrl+V manually"],
      ['Paste failed', "Couldn't paste text — try Ctrl+V manually"],
      ['Failed to paste result', "Couldn't paste text — try Ctrl+V manually"],
      ['Not authenticated', 'Session expired — please sign in'],
      ['set JWT first', 'Session expired — please sign in'],
      ['Token request failed: timeout', 'Connection issue — try again'],
      ['Command request failed: x', 'Connection issue — try again'],
      ['Token exchange failed: x', 'Sign-in failed — please try again'],
      ['Unknown message format', 'Unexpected response from speech service'],
      ['No text selected', 'Vaver Avor works on selected text — highlight text first'],
      ['Vaver Avor was not sure how to make that change',
        'Vaver Avor was not sure how to make that change — try being a bit more specific'],
      ['Vaver Avor could not make that removal cleanly',
        'Vaver Avor could not make that removal cleanly — try a smaller selection or say exactly what to remove'],
      ['Selection too long (max 10,000)', 'Selected text is too long — 10,000 character limit'],
      ['text must be 1-10000 chars', 'Selected text is too long — 10,000 character limit'],
      ['Result too long and got truncated', 'Result was too long — try selecting less text'],
      ['too long', 'too long'],
      ['http 503', 'http 503'],
      ['Something else', 'Something else'],
      [42, 42],
      [null, null],
    ];
    const shown = await page.evaluate((inputs) => inputs.map((raw) => window.__quilloPageTest.friendlyError(raw)),
      rows.map(([raw]) => raw));
    assert.deepEqual(shown, rows.map(([, text]) => text));

    const connection = await page.evaluate(() => ['Connection lost — reconnecting...', 'Request TIMED OUT',
      'Service is busy', 'Couldn\'t access clipboard'].map((t) => window.__quilloPageTest.isConnectionServiceError(t)));
    assert.deepEqual(connection, [true, true, true, false]);
    await context.close();
  });
  test('the error texts\' table: each text the program sends is in its sources and finds its own row', async () => {
    const context = await browser.newContext();
    const page = await openMain(context);
    const rows = await page.evaluate(() => window.__quilloPageTest.friendlyErrors);
    const literals = programLiterals();
    const examples = [];
    let neither = 0;
    for (const row of rows) {
      if (!row.program && !row.service) neither += 1;
      for (const sent of row.program ?? []) {
        const [template, example] = Array.isArray(sent) ? sent : [sent, sent.replaceAll('{}', 'detail')];
        for (const piece of template.split('{}').filter((p) => p !== '')) {
          assert.ok(literals.some((l) => l.includes(piece)), `"${piece}" of "${template}" is in the program`);
        }
        examples.push([example, row.shown]);
      }
      for (const sent of row.service ?? []) examples.push([sent, row.shown]);
    }
    assert.equal(neither, 3);
    const shown = await page.evaluate((texts) => texts.map((t) => window.__quilloPageTest.friendlyError(t)),
      examples.map(([text]) => text));
    assert.deepEqual(shown, examples.map(([, text]) => text));
    await context.close();
  });
});
