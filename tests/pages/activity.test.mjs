// The activity view on the page-test program against the web double, signed in and out through
// the page as a user does: the history from the end-of-session events (page list, local storage,
// the native file), problem reports, the review prompt on the browser's clock, and the two result
// detail views.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binaryDir, launchBrowser, sleep, startPageHost, startWebHost, waitFor } from './support.mjs';

const EMAIL = 'ana+test@example.org';
// Whole Vaver Avors and dictations as the program sends them to the pages, recorded by tests of
// the program (tests/command_mode/page_events_test.cpp and tests/dictation/page_events_test.cpp
// keep the files true).
const SESSIONS = JSON.parse(fs.readFileSync(new URL('./fixtures/vaver-avor-events.json', import.meta.url), 'utf8'));
const DICTATIONS = JSON.parse(fs.readFileSync(new URL('./fixtures/dictation-events.json', import.meta.url), 'utf8'));
const DAY = 86400000;
const artefacts = path.join(binaryDir, 'tests', 'pages');
// The web double's access token, which the program sends with the reports once signed in.
const ACCESS_TOKEN = 'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJwYWdlLXVzZXIiLCJleHAiOjQxMDI0NDQ4MDB9.c2ln';

// The "report" part of a multipart body, read as JSON.
function reportPart(recorded) {
  const boundary = /boundary=("?)([^";]+)\1/.exec(recorded.contentType)[2];
  const part = recorded.body.split(`--${boundary}`).find((p) => /name="report"/.test(p));
  return JSON.parse(part.slice(part.indexOf('\r\n\r\n') + 4).replace(/\r\n$/, ''));
}

const activeView = (page) => page.evaluate(() => document.querySelector('.view.active').id);

describe('the activity view', () => {
  let web;
  let host;
  let browser;

  before(async () => {
    web = await startWebHost();
    host = await startPageHost({ QUILLOVOICE_API_URL: web.url });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await web?.stop();
  });

  const historyFile = (email) => path.join(host.home.data, 'com.quillo.voice', 'history',
    `${email.replace(/[^A-Za-z0-9._-]/g, '_')}.json`);
  const readFile = (email) => (fs.existsSync(historyFile(email)) ? JSON.parse(fs.readFileSync(historyFile(email), 'utf8')) : null);
  const emit = (event, payload) => host.request(`emit ${event} ${JSON.stringify(payload)}`);
  // The reports the web service received, each {authorization, contentType, body}.
  const reports = async () => (await web.request('requests-json POST /transcripts/report'))
    .map((line) => JSON.parse(line.replace(/^@request /, '')));
  // The next reports get these answers, in order; then the service accepts them again.
  const answerReports = async (...answers) => {
    for (const [status, body] of answers) await web.request(`fault POST /transcripts/report ${status} ${JSON.stringify(body)}`);
  };

  // The history loads the page has had answered so far.
  const historyLoads = (page) => page.evaluate(() => window.__historyLoads);

  // Signs in with the form as `email`, an account made at `createdAt`, and waits for the
  // activity view and the account's history.
  async function signIn(page, email, createdAt) {
    await web.request(`user ${JSON.stringify({ id: `user-${email}`, email, name: 'Ana', avatarUrl: null, createdAt })}`);
    const loads = await historyLoads(page);
    await page.fill('#auth-email', email);
    await page.fill('#auth-password', 'correct horse');
    await page.click('#auth-submit');
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
    await waitFor(async () => await historyLoads(page) > loads, 'the history load');
  }

  // "Sign Out" on the account view.
  async function signOut(page) {
    await page.click('.view.active .tab[data-view="account"]');
    await page.click('#sign-out');
    await page.locator('.toast', { hasText: "You've been signed out successfully" }).last().waitFor();
    await waitFor(async () => await activeView(page) === 'view-login', 'the login view');
  }

  // The main page signed in as `email`, on the activity view, its history loaded; the commands it
  // sends are counted (the bridge's socket is watched before the page loads). With `again` the
  // program is still signed in from the page before, and the page signs in by itself as at a start.
  async function openSignedIn(context, { email = EMAIL, createdAt = '2020-01-01T00:00:00Z', clock, again = false } = {}) {
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    await page.addInitScript(() => {
      window.__sent = [];
      window.__sentArgs = [];
      window.__historyLoads = 0;
      const loads = new Set();
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try {
          const m = JSON.parse(data);
          if (m.kind === 'invoke') { window.__sent.push(m.command); window.__sentArgs.push([m.command, m.args]); }
          if (m.command === 'load_activity_history') loads.add(m.id);
        } catch (e) { /* not ours */ }
        // Answers are counted after the page's own handler has taken them.
        if (!this.__watched) {
          this.__watched = true;
          this.addEventListener('message', (event) => {
            try {
              const answer = JSON.parse(event.data);
              if (loads.delete(answer.id)) window.__historyLoads += 1;
            } catch (e) { /* not ours */ }
          });
        }
        return send.call(this, data);
      };
      document.addEventListener('securitypolicyviolation', (e) => {
        (window.__violations ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    if (clock) await page.clock.install({ time: clock });
    await page.goto(host.address);
    page.problems = problems;
    await page.evaluate(() => window.__quilloPageTest.ready);
    if (again) {
      // The start-up's own load and the signed-in session's.
      await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
      await waitFor(async () => await historyLoads(page) >= 2, 'the history loads');
    } else {
      if (await activeView(page) !== 'view-login') await signOut(page);
      await signIn(page, email, createdAt);
    }
    // Every event the page hears arrives in order; a notice after the others marks their end.
    await page.evaluate(() => {
      window.noticesSeen = 0;
      window.__QUILLO__.listen('dictation-notice', () => { window.noticesSeen += 1; });
    });
    return page;
  }

  // Waits until every event emitted before has reached the page.
  async function settle(page) {
    const seen = await page.evaluate(() => window.noticesSeen);
    await emit('dictation-notice', 'settled');
    await waitFor(() => page.evaluate((n) => window.noticesSeen > n, seen), 'the events');
  }

  // A picture of the page without the toasts of the test's own "settled" notices.
  async function shoot(page, name) {
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => {
      if (toast.textContent === 'settled') toast.remove();
    }));
    await page.screenshot({ path: path.join(artefacts, name) });
  }

  // No console error, page error or policy violation.
  async function assertClean(page) {
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
  }

  const history = (page) => page.evaluate(() => window.__quilloPageTest.activityHistory());
  const rowTexts = (page) => page.$$eval('#activity-list .activity-row .activity-text', (rows) => rows.map((r) => r.textContent));

  test('51 dictations keep the newest 50 in the list, local storage and the file; no entry for an aborted dictation or a cancelled Vaver Avor', async () => {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    // A new account: no review prompt over the list.
    const page = await openSignedIn(context, { createdAt: new Date().toISOString() });
    for (let i = 1; i <= 51; i++) {
      await emit('dictation-complete', { text: `  Entry number ${i}\t`, wordCount: 3, duration: 65, sessionId: `s${i}` });
    }
    await emit('dictation-complete', { aborted: true, text: 'handed over', wordCount: 2, sessionId: 'aborted' });
    // A Vaver Avor that ends without an error or a result was cancelled.
    await emit('command-state', 'recording');
    await emit('command-instruction', 'make it shorter');
    await emit('command-state', 'idle');
    await settle(page);

    const expected = Array.from({ length: 50 }, (_, i) => `Entry number ${51 - i}`);
    assert.deepEqual((await history(page)).map((e) => e.text), expected);
    assert.deepEqual(await rowTexts(page), expected);
    const stored = await page.evaluate((key) => JSON.parse(localStorage.getItem(key)), `quillo_history_${EMAIL}`);
    assert.deepEqual(stored.map((e) => e.text), expected);
    await waitFor(() => readFile(EMAIL)?.[0]?.text === 'Entry number 51', 'the last save');
    assert.deepEqual(readFile(EMAIL), stored);
    assert.equal(stored[0].status, 'success');
    assert.equal(stored[0].sessionId, 's51');
    assert.equal(await page.textContent('#activity-list .activity-row .activity-meta'), 'Just now  ·  3 words  ·  1m 5s');

    // In the program's order: the selection before "recording"; "No instruction heard" after "idle".
    await emit('command-state', 'copying');
    await emit('command-selection', { selectedText: 'The selected words' });
    await emit('command-state', 'recording');
    await emit('command-instruction', 'fix');
    await emit('command-instruction', 'this');
    await emit('command-state', 'idle');
    await emit('command-error', 'No instruction heard');
    await emit('command-state', 'copying');
    await emit('command-selection', { selectedText: 'a b' });
    await emit('command-state', 'recording');
    await emit('command-instruction', 'replace b');
    await emit('command-state', 'processing');
    await emit('command-result', { before: 'a b', after: 'a c', session_id: 'c1' });
    await emit('command-state', 'idle');
    await settle(page);
    const [result, unheard] = await history(page);
    assert.deepEqual([unheard.type, unheard.status, unheard.text, unheard.before], ['command', 'no_text', 'fix this', 'The selected words']);
    assert.deepEqual([result.status, result.text, result.before, result.after, result.sessionId], ['success', 'replace b', 'a b', 'a c', 'c1']);
    assert.equal((await history(page)).length, 50);
    const rows = await page.$$eval('#activity-list .activity-row', (r) => r.slice(0, 2).map((row) => [row.className,
      row.querySelector('.activity-text').textContent, row.querySelector('.activity-change')?.textContent ?? null]));
    assert.deepEqual(rows, [['activity-row opens-detail', '“replace b”', 'a b → a c'],
      ['activity-row muted', 'No instruction heard', null]]);

    await page.hover('#activity-list .activity-row >> nth=2');
    await shoot(page, 'activity-list.png');
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('a dictation\'s timeline: its events without their words, the figures of its end, the newest 200', async () => {
    const context = await browser.newContext();
    const page = await openSignedIn(context, { email: 'timeline@example.org', createdAt: new Date().toISOString() });
    await emit('dictation-state', 'recording');
    await emit('effective-mic', { name: 'Headset', mic_type: 'bluetooth', overridden: true });
    await emit('style-active', { appName: 'Editor', icon: 'pen', preset: 'formal' });
    for (let i = 0; i < 205; i++) await emit('transcript-final', i % 2 ? 'private words' : { text: 'private', type: 'punctuation' });
    const score = { score: 7, would_route_llm: true, reasons: ['long'], turns: 2 };
    await emit('complexity-score', score);
    await emit('dictation-error', 'Token request failed: HTTP 503');
    await emit('dictation-state', 'processing');
    await emit('dictation-complete', { text: 'private words', wordCount: 2, duration: 4, sessionId: 't1', stopToFeMs: 120,
      totalMs: 900, tokenFetchMs: 40, audioAvgLevel: 0.2, audioPeakLevel: 0.6 });
    await settle(page);

    // As kept in local storage and sent with a report.
    const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem('quillo_history_timeline@example.org')));
    const [entry] = await stored();
    const timeline = entry.timeline;
    // 213 events in all: the oldest 13 (the state, the style and 11 segments) are gone.
    assert.equal(timeline.length, 200);
    assert.deepEqual(timeline.slice(0, 194).map((e) => e.type), Array(194).fill('transcript-final'));
    assert.deepEqual(timeline.slice(0, 194).map((e) => e.data.wordCount), Array.from({ length: 194 }, (_, i) => (i % 2 ? 1 : 2)));
    assert.deepEqual(timeline.slice(194).map((e) => [e.type, e.data]), [
      ['complexity-score', score],
      ['dictation-error', { message: 'Token request failed: HTTP 503' }],
      ['dictation-state', { state: 'processing' }],
      ['session-latency', { stopToFeMs: 120, totalMs: 900 }],
      ['network-timing', { tokenFetchMs: 40 }],
      ['audio-stats', { avgLevel: 0.2, peakLevel: 0.6 }],
    ]);
    assert.ok(timeline.every((e, i) => typeof e.t === 'number' && e.t >= 0 && (i === 0 || e.t >= timeline[i - 1].t)));
    assert.equal(JSON.stringify(timeline).includes('private'), false);
    assert.deepEqual(entry.micInfo, { name: 'Headset', type: 'bluetooth', sampleRate: null });

    // The next recording starts a timeline of its own.
    await emit('dictation-state', 'recording');
    await emit('transcript-final', 'one more');
    await emit('dictation-complete', { text: 'one more', wordCount: 2, sessionId: 't2' });
    await settle(page);
    assert.deepEqual((await stored())[0].timeline.map((e) => [e.type, e.data]),
      [['dictation-state', { state: 'recording' }], ['transcript-final', { wordCount: 2 }]]);
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('reports: "409" marks the entry reported, "429" does not; a local flag outlives an unsaved file; local entries reach an empty file once', async () => {
    const email = 'reports@example.org';
    const context = await browser.newContext();
    let page = await openSignedIn(context, { email });
    await emit('dictation-complete', { text: 'first words', wordCount: 2, sessionId: 'r1', micName: 'USB mic' });
    await emit('dictation-complete', { text: 'second words', wordCount: 2, sessionId: 'r2' });
    await settle(page);

    await answerReports([409, { error: 'Transcript already reported' }], [429, { error: 'Slow down' }]);
    const sentBefore = (await reports()).length;
    const report = async (row, note) => {
      await page.hover(`#activity-list .activity-row >> nth=${row}`);
      await page.click(`#activity-list .activity-row >> nth=${row} >> [data-action="report"]`);
      assert.equal(await page.textContent('#report-title'), 'Report transcript');
      await page.fill('#report-note', note);
      // A button takes one press per 250 ms (a press fires both pointerup and click): two reports
      // sent faster than that would see the second one dropped.
      await sleep(300);
      await page.click('#report-submit');
      await waitFor(() => page.evaluate(() => document.getElementById('report-modal').classList.contains('hidden')), 'the report');
    };
    await report(1, '  wrong words  ');
    await report(0, '');
    const toasts = await page.$$eval('.toast', (t) => t.map((x) => x.textContent));
    assert.deepEqual(toasts.filter((t) => t !== 'settled'), ['Already reported', 'Too many reports, try again later']);
    assert.deepEqual((await history(page)).map((e) => e.reported === true), [false, true]);
    assert.equal(await page.textContent('#activity-list .activity-row >> nth=1 >> .activity-reported'), 'Reported');
    await waitFor(() => readFile(email)?.[1]?.reported === true, 'the saved flag');

    const received = (await reports()).slice(sentBefore);
    assert.equal(received.length, 2);
    const sent = reportPart(received[0]);
    assert.equal(received[0].authorization, `Bearer ${ACCESS_TOKEN}`);
    assert.deepEqual([sent.reportType, sent.transcriptText, sent.userNote, sent.sessionId, sent.wordCount, sent.micName,
      sent.issueTarget, sent.diagnostics.source, sent.diagnostics.status],
    ['dictation', 'first words', 'wrong words', 'r1', 2, 'USB mic', null, 'desktop_dictation', 'success']);
    assert.equal(reportPart(received[1]).userNote, null);

    // A run that flagged the entry locally but never saved the file: at the next start, still
    // signed in, the load keeps the flag.
    const unsaved = readFile(email).map(({ reported, ...rest }) => rest);
    fs.writeFileSync(historyFile(email), JSON.stringify(unsaved));
    await page.close();
    page = await openSignedIn(context, { email, again: true });
    assert.deepEqual((await history(page)).map((e) => e.reported === true), [false, true]);
    await waitFor(() => readFile(email)?.[1]?.reported === true, 'the flag taken over into the file');

    // Entries kept only in the web view (under the key of a page that knew no e-mail) fill an
    // account's empty file with one save at its sign-in.
    await signOut(page);
    const fresh = 'fresh@example.org';
    await page.evaluate((list) => localStorage.setItem('quillo_history', JSON.stringify(list)),
      [{ type: 'dictation', text: 'kept locally', wordCount: 2, timestamp: 1, status: 'success' }]);
    const saves = () => page.evaluate(() => window.__sent.filter((c) => c === 'save_activity_history').length);
    const savesBefore = await saves();
    await signIn(page, fresh, '2020-01-01T00:00:00Z');
    await waitFor(() => readFile(fresh)?.[0]?.text === 'kept locally', 'the migration');
    assert.equal(await saves() - savesBefore, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('quillo_history')), null);
    assert.deepEqual(await rowTexts(page), ['kept locally']);
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('a Vaver Avor report: the issue asked for, the change and diagnostics sent, "Report submitted" and the entry reported', async () => {
    const email = 'command-report@example.org';
    const context = await browser.newContext();
    const page = await openSignedIn(context, { email });
    await emit('command-state', 'copying');
    await emit('command-selection', { selectedText: 'a rather long text' });
    await emit('command-state', 'recording');
    await emit('command-instruction', 'shorten it');
    await emit('command-state', 'processing');
    await emit('command-result', { before: 'a rather long text', after: 'a text', session_id: 'cr1' });
    await emit('command-state', 'idle');
    await settle(page);

    const sent = (await reports()).length;
    await page.hover('#activity-list .activity-row');
    await page.click('#activity-list .activity-row >> [data-action="report"]');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('report-title').textContent,
      document.getElementById('report-issue').classList.contains('hidden'),
      document.querySelector('#report-issue input:checked').value, document.getElementById('report-note').placeholder]),
    ['Report Vaver Avor', false, 'edit_output', 'e.g., removed the wrong sentence, formatting broke, added the wrong thing']);
    await page.check('#report-issue input[value="both"]');
    await page.fill('#report-note', 'dropped a word');
    await sleep(300);
    await page.click('#report-submit');
    await page.locator('.toast', { hasText: 'Report submitted' }).waitFor();
    const received = await reports();
    assert.equal(received.length, sent + 1);
    const report = reportPart(received[sent]);
    assert.deepEqual([report.reportType, report.transcriptText, report.issueTarget, report.userNote, report.commandBeforeText,
      report.commandAfterText, report.sessionId, report.wordCount, report.diagnostics.source, report.diagnostics.instruction,
      report.diagnostics.selectedChars, report.diagnostics.resultChars],
    ['command', 'shorten it', 'both', 'dropped a word', 'a rather long text', 'a text', 'cr1', null, 'desktop_magic_edit',
      'shorten it', 18, 6]);
    assert.equal((await history(page))[0].reported, true);
    assert.equal(await page.textContent('#activity-list .activity-row .activity-reported'), 'Reported');
    await waitFor(() => readFile(email)?.[0]?.reported === true, 'the saved flag');
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('Vaver Avors as the program sends them (recorded): each entry keeps its selection for "Copy" and the report', async () => {
    const email = 'command-events@example.org';
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    const page = await openSignedIn(context, { email });
    const replay = async (name) => {
      for (const [event, payload] of SESSIONS[name]) await emit(event, payload);
      await settle(page);
    };
    const copyOf = async (index) => {
      await page.hover(`#activity-list .activity-row >> nth=${index}`);
      await page.click(`#activity-list .activity-row >> nth=${index} >> [data-action="copy"]`);
      await page.locator('.toast', { hasText: 'Copied to clipboard' }).last().waitFor();
      return page.evaluate(() => navigator.clipboard.readText());
    };
    const selection = (name) => SESSIONS[name].find(([event]) => event === 'command-selection')[1].selectedText;

    await replay('result');
    await replay('no instruction');
    await replay('service failure');
    const [failed, unheard, done] = await history(page);
    assert.deepEqual([done.status, done.text, done.before, done.after],
      ['success', 'Make it formal.', selection('result'), 'Dear colleagues, the meeting has been moved.']);
    assert.deepEqual([unheard.status, unheard.text, unheard.before], ['no_text', '', selection('no instruction')]);
    assert.deepEqual([failed.status, failed.text, failed.errorMessage, failed.before, failed.diagnostics],
      ['error', 'Shorter.', 'Service temporarily unavailable — try again', selection('service failure'),
        { rawError: 'HTTP 502 Bad Gateway' }]);
    assert.deepEqual(await page.$$eval('#activity-list .activity-row', (rows) => rows.map((row) =>
      [row.classList.contains('muted'), row.querySelector('.activity-text').textContent])),
    [[true, 'Service temporarily unavailable — try again'], [true, 'No instruction heard'],
      [false, '“Make it formal.”']]);

    assert.equal(await copyOf(0), selection('service failure'));
    assert.equal(await copyOf(2), selection('result'));

    const sent = (await reports()).length;
    await page.hover('#activity-list .activity-row >> nth=0');
    await page.click('#activity-list .activity-row >> nth=0 >> [data-action="report"]');
    await sleep(300);
    await page.click('#report-submit');
    await page.locator('.toast', { hasText: 'Report submitted' }).waitFor();
    const report = reportPart((await reports())[sent]);
    assert.deepEqual([report.commandBeforeText, report.diagnostics.selectedChars, report.diagnostics.userFacingError,
      report.diagnostics.rawError], [selection('service failure'), selection('service failure').length,
      'Service temporarily unavailable — try again', 'HTTP 502 Bad Gateway']);
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('dictations as the program sends them (recorded): each entry keeps the keys of its paste; its row and its detail name them', async () => {
    const email = 'paste-keys@example.org';
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await openSignedIn(context, { email, createdAt: new Date().toISOString() });
    const completion = (name) => DICTATIONS[name].find(([event]) => event === 'dictation-complete')[1];
    for (const name of ['editor', 'xterm']) {
      for (const [event, payload] of DICTATIONS[name]) await emit(event, payload);
      await settle(page);
    }
    const [terminal, editor] = await history(page);
    assert.deepEqual([editor.status, editor.text, editor.pasteKeys], ['success', completion('editor').text.trim(), 'Ctrl+V']);
    assert.deepEqual([terminal.status, terminal.text, terminal.pasteKeys],
      ['success', completion('xterm').text.trim(), 'Shift+Insert']);
    await waitFor(() => readFile(email)?.length === 2, 'the save');
    assert.deepEqual(readFile(email).map((e) => e.pasteKeys), ['Shift+Insert', 'Ctrl+V']);
    assert.deepEqual(await page.$$eval('#activity-list .activity-row .activity-meta', (all) => all.map((m) => m.title)),
      ['Pasted with Shift+Insert', 'Pasted with Ctrl+V']);

    // The editor's text holds a line break, so its row opens the detail.
    await page.click('#activity-list .activity-row >> nth=1');
    assert.deepEqual(await page.$$eval('#dictation-detail-chips .chip', (c) => c.map((x) => [x.textContent, x.className])),
      [[`${editor.wordCount} words`, 'chip chip-neutral'], [`${editor.duration}s`, 'chip chip-neutral'],
        ['Pasted with Ctrl+V', 'chip chip-neutral']]);
    await shoot(page, 'activity-paste-keys.png');
    await page.keyboard.press('Escape');

    await assertClean(page);

    // An entry saved before the keys were known still loads and shows, naming none.
    await page.close();
    const older = { type: 'dictation', text: 'Saved before.\nSecond line.', wordCount: 4, duration: 2, timestamp: 5,
      status: 'success', sessionId: 'old' };
    fs.writeFileSync(historyFile(email), JSON.stringify([...readFile(email), older]));
    const again = await openSignedIn(context, { email, again: true });
    assert.deepEqual((await history(again)).map((e) => e.pasteKeys ?? null), ['Shift+Insert', 'Ctrl+V', null]);
    await again.click('#activity-list .activity-row >> nth=2');
    assert.deepEqual(await again.$$eval('#dictation-detail-chips .chip', (c) => c.map((x) => x.textContent)), ['4 words', '2s']);
    await again.keyboard.press('Escape');
    await assertClean(again);
    await signOut(again);
    await context.close();
  });

  test('the review prompt: at the 10th success of a 7-day-old account, not again for 30 days after "Maybe later"', async () => {
    const start = new Date('2030-03-01T12:00:00Z').getTime();
    const email = 'review@example.org';
    const context = await browser.newContext();
    const page = await openSignedIn(context, { email, createdAt: new Date(start - 7 * DAY).toISOString(), clock: start });
    // Well after the page's start-up, which runs on the clock too.
    const paused = start + 60000;
    await page.clock.pauseAt(paused);
    const shown = () => page.evaluate(() => !document.getElementById('review-prompt').classList.contains('hidden'));
    const dictate = async (n) => {
      for (let i = 0; i < n; i++) await emit('dictation-complete', { text: 'some words here', wordCount: 300, sessionId: 'v' });
      await settle(page);
    };

    await emit('dictation-complete', { text: '', wordCount: 0, sessionId: 'empty' });
    await dictate(9);
    assert.equal(await shown(), false);
    await dictate(1);
    assert.equal(await shown(), true);
    assert.equal(await page.textContent('#review-words'), '3,000 words');
    await page.click('#review-later');
    assert.equal(await shown(), false);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), `quillo_review_dismissed_${email}`), String(paused));

    await page.clock.setSystemTime(paused + 30 * DAY - 1);
    await dictate(1);
    assert.equal(await shown(), false);
    await page.clock.setSystemTime(paused + 30 * DAY);
    await dictate(1);
    assert.equal(await shown(), true);

    // The account's age counts too: the same list, signed in again as an account a day younger
    // and never asked before, shows nothing.
    await page.click('#review-close');
    await page.clock.resume();
    await signOut(page);
    await page.evaluate((key) => localStorage.removeItem(key), `quillo_review_dismissed_${email}`);
    await signIn(page, email, new Date(paused + 30 * DAY - 6 * DAY).toISOString());
    assert.equal((await history(page)).filter((e) => e.status === 'success').length, 12);
    await dictate(1);
    assert.equal(await shown(), false);
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('the Dictation Result and Vaver Avor Result views: chips, rows, the rail, copy, closing', async () => {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    const page = await openSignedIn(context, { email: 'detail@example.org' });
    await emit('dictation-complete', { text: 'Dear team,\n\nthe meeting moves to Friday.', wordCount: 7, duration: 12,
      sessionId: 'd1', complexityScore: 8, formatRoute: 'llm' });
    await settle(page);
    await page.click('#activity-list .activity-row');
    assert.deepEqual(await page.$$eval('#dictation-detail-chips .chip', (c) => c.map((x) => [x.textContent, x.className])),
      [['7 words', 'chip chip-neutral'], ['12s', 'chip chip-neutral'], ['AI formatted', 'chip chip-accent']]);
    assert.equal(await page.textContent('#dictation-detail-text'), 'Dear team,\n\nthe meeting moves to Friday.');
    await page.click('#dictation-detail-copy');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Dear team,\n\nthe meeting moves to Friday.');
    await shoot(page, 'activity-dictation-result.png');
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#dictation-detail'), true);

    // A long change: paragraphs kept, one rewritten, one inserted, one dropped.
    const kept = (n) => Array.from({ length: 60 }, (_, i) => `Paragraph ${n} keeps its words, line ${i}.`).join(' ');
    const beforeText = [kept(1), 'The quick brown fox jumps.', kept(2), kept(3), 'Remove this line.', kept(4)].join('\n\n');
    const afterText = [kept(1), 'The quick red fox leaps.', kept(2), 'A new paragraph.', kept(3), kept(4)].join('\n\n');
    await emit('command-state', 'recording');
    await emit('command-instruction', 'tidy it up');
    await emit('command-result', { before: beforeText, after: afterText, session_id: 'c2' });
    await emit('command-state', 'idle');
    await settle(page);
    await page.click('#activity-list .activity-row');
    assert.equal(await page.isVisible('#command-detail'), true);
    assert.equal(await page.textContent('#command-detail-instruction'), '“tidy it up”');
    assert.deepEqual(await page.$$eval('#command-detail-chips .chip', (c) => c.map((x) => x.textContent)), ['+5 words', '\u22125 words']);
    assert.deepEqual(await page.$$eval('#diff-rows .diff-row', (r) => r.map((x) => x.className.replace('diff-row diff-row-', ''))),
      ['equal', 'replace', 'equal', 'add', 'equal', 'remove', 'equal']);
    assert.deepEqual(await page.$$eval('#diff-rows .diff-row-replace .diff-mark', (m) => m.map((x) => x.textContent)),
      ['brown', 'jumps.', 'red', 'leaps.']);
    assert.deepEqual(await page.$$eval('#diff-markers .rail-marker', (m) => m.map((x) => x.className)),
      ['rail-marker rail-change', 'rail-marker rail-add', 'rail-marker rail-remove']);
    assert.equal(await page.evaluate(() => document.getElementById('diff-rail').classList.contains('hidden')), false);
    // The view opens scrolled to the first change.
    assert.ok(await page.evaluate(() => document.getElementById('diff-scroll').scrollTop) > 0);
    await shoot(page, 'activity-command-result.png');
    // A press on the rail moves the thumb's middle there; dragging scrolls along.
    const railBox = await page.locator('#diff-rail').boundingBox();
    const scrolled = () => page.evaluate(() => {
      const scroll = document.getElementById('diff-scroll');
      return [scroll.scrollTop, scroll.scrollHeight - scroll.clientHeight];
    });
    await page.mouse.move(railBox.x + railBox.width / 2, railBox.y + railBox.height - 1);
    await page.mouse.down();
    const [bottom, range] = await scrolled();
    assert.ok(Math.abs(bottom - range) <= 1, `${bottom} of ${range}`);
    await page.mouse.move(railBox.x + railBox.width / 2, railBox.y + 1, { steps: 4 });
    assert.equal((await scrolled())[0], 0);
    await page.mouse.up();
    await page.click('#diff-copy-after');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), afterText);
    // A pointer-up on the backdrop closes the view.
    await page.mouse.click(5, 5);
    assert.equal(await page.isHidden('#command-detail'), true);
    // Its report button closes it and opens the report of the entry.
    await page.click('#activity-list .activity-row');
    await page.click('#command-detail-report');
    assert.equal(await page.isHidden('#command-detail'), true);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('report-title').textContent,
      document.getElementById('report-preview').textContent, document.getElementById('report-issue').classList.contains('hidden'),
      document.querySelector('#report-issue input:checked').value]), ['Report Vaver Avor', 'tidy it up', false, 'edit_output']);
    await page.click('#report-close');
    assert.equal(await page.isHidden('#report-modal'), true);

    // A short diff hides the rail; two empty texts have nothing to review.
    await page.evaluate(() => window.__quilloPageTest.openCommandDetail({ type: 'command', status: 'success', text: 'x', before: 'a b', after: 'a c' }));
    assert.equal(await page.evaluate(() => document.getElementById('diff-rail').classList.contains('hidden')), true);
    assert.deepEqual(await page.$$eval('#command-detail-chips .chip', (c) => c.map((x) => x.textContent)), ['+1 words', '\u22121 words']);
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.__quilloPageTest.openCommandDetail({ type: 'command', status: 'success', text: 'x', before: '', after: '' }));
    assert.equal(await page.isVisible('#diff-empty'), true);
    assert.equal(await page.textContent('#diff-empty'), 'No text to review.');
    assert.equal(await page.isHidden('#diff-body'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isHidden('#command-detail'), true);
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('errors and notices of a session: friendly toasts, the error cue for connection troubles only', async () => {
    const context = await browser.newContext();
    const page = await openSignedIn(context, { email: 'errors@example.org', createdAt: new Date().toISOString() });
    const shown = () => page.$$eval('.toast', (all) => all.map((t) => [t.className.replace('toast ', ''), t.textContent])
      .filter(([, text]) => text !== 'settled'));
    const cues = () => page.evaluate(() => window.__sent.filter((c) => c === 'play_error_cue_cmd').length);
    const rows = [
      ['dictation-error', 'Token request failed: HTTP 503', 'error', 'Service temporarily unavailable — try again', 1],
      ['dictation-error', 'No audio detected — microphone may need permission. Try stopping and starting again.', 'error',
        'No audio detected — microphone may need permission. Try stopping and starting again.', 0],
      ['command-error', 'Command request failed: connection refused', 'error', 'Connection issue — try again', 1],
      ['command-error', 'No text selected', 'error', 'Vaver Avor works on selected text — highlight text first', 0],
      ['dictation-notice', 'Hands-free stopped after 90 seconds of silence.', 'info',
        'Hands-free stopped after 90 seconds of silence.', 0],
      ['dictation-notice', '', 'info', 'Dictation stopped.', 0],
    ];
    for (const [event, payload, kind, text, cue] of rows) {
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove()));
      const before = await cues();
      await emit(event, payload);
      await settle(page);
      assert.deepEqual(await shown(), [[kind, text]], payload);
      await waitFor(async () => (await cues()) === before + cue, `${cue} cue for ${payload}`);
    }
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('the banner\'s buttons: "Allow" asks for the microphone, "Open Settings" opens the pane and checks again for 20 s', async () => {
    const context = await browser.newContext();
    const page = await openSignedIn(context, { email: 'buttons@example.org', createdAt: new Date().toISOString() });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 5000);
    const calls = (name) => page.evaluate((n) => window.__sentArgs.filter(([c]) => c === n).map(([, a]) => a), name);
    await emit('permission-status', { mic: 'prompt', accessibility: 'denied', platform: 'macos' });
    await settle(page);
    await page.click('#permission-mic-action button');
    await page.click('#permission-accessibility-action button');
    await waitFor(async () => (await calls('fix_accessibility')).length === 1, 'the accessibility settings');
    assert.equal((await calls('request_mic_permission')).length, 1);

    // The buttons are drawn anew for a denied microphone and still answer.
    await emit('permission-status', { mic: 'denied', accessibility: 'denied', platform: 'macos' });
    await settle(page);
    const checks = (await calls('check_permissions_cmd')).length;
    await page.click('#permission-mic-action button');
    await waitFor(async () => (await calls('open_system_settings')).length === 1, 'the settings pane');
    assert.deepEqual(await calls('open_system_settings'), [{ pane: 'Privacy_Microphone' }]);
    await page.clock.runFor(499);
    assert.equal((await calls('check_permissions_cmd')).length, checks);
    await page.clock.runFor(1);
    await waitFor(async () => (await calls('check_permissions_cmd')).length === checks + 1, 'the first check');
    await page.clock.runFor(39 * 500);
    await waitFor(async () => (await calls('check_permissions_cmd')).length === checks + 40, 'forty checks');
    await page.clock.runFor(5000);
    await sleep(200);
    assert.equal((await calls('check_permissions_cmd')).length, checks + 40);
    await assertClean(page);
    await signOut(page);
    await context.close();
  });

  test('the permission banner, the Vaver Avor card, delete, and the list emptied at sign-out', async () => {
    const email = 'banner@example.org';
    const context = await browser.newContext();
    const page = await openSignedIn(context, { email, createdAt: new Date().toISOString() });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 5000);
    const banner = () => page.evaluate(() => {
      const b = document.getElementById('permission-banner');
      const row = document.getElementById('permission-accessibility-row');
      return [b.classList.contains('hidden'), document.getElementById('permission-title').textContent,
        document.getElementById('permission-subtitle').textContent, document.getElementById('permission-mic-action').textContent,
        row.classList.contains('hidden') ? null : document.getElementById('permission-accessibility-action').textContent];
    });
    // This platform's own record: both granted, the banner stays hidden.
    assert.deepEqual((await banner())[0], true);
    const cases = [
      [{ mic: 'denied', accessibility: 'denied', platform: 'macos' },
        [false, 'Two quick permissions', 'So Quillo can listen and type for you', 'Open Settings', 'Open Settings']],
      [{ mic: 'prompt', accessibility: 'granted', platform: 'macos' },
        [false, 'Two quick permissions', 'Just one more permission needed.', 'Allow', '✓']],
      [{ mic: 'unknown', accessibility: 'unknown', platform: 'windows' },
        [false, 'Two quick permissions', 'Just one more permission needed.', 'Allow', null]],
      [{ mic: 'granted', accessibility: 'not_needed', platform: 'windows' },
        [false, 'All set!', 'Hold your hotkey to start dictating.', 'Allow', null]],
    ];
    for (const [status, expected] of cases) {
      await emit('permission-status', status);
      await settle(page);
      assert.deepEqual(await banner(), expected, JSON.stringify(status));
    }
    await page.clock.runFor(1999);
    assert.equal((await banner())[0], false);
    await page.clock.runFor(1);
    assert.equal((await banner())[0], true);

    const card = () => page.evaluate(() => [document.getElementById('command-card').classList.contains('hidden'),
      document.getElementById('command-label').textContent, document.getElementById('command-instruction').textContent]);
    const steps = [
      ['command-state', 'copying', [false, 'Copying selection...', '']],
      ['command-state', 'recording', [false, 'Speak your instruction...', '']],
      ['command-partial', 'make it', [false, 'Speak your instruction...', 'make it']],
      ['command-instruction', 'make it short', [false, 'Speak your instruction...', 'make it short']],
      ['command-state', 'processing', [false, 'Processing...', 'make it short']],
      ['command-result', { before: 'one two', after: 'one' }, [false, 'Done!', 'make it short']],
    ];
    for (const [event, payload, expected] of steps) {
      await emit(event, payload);
      await settle(page);
      assert.deepEqual(await card(), expected, event);
    }
    await page.clock.runFor(2000);
    assert.equal((await card())[0], true);
    await emit('command-state', 'idle');
    await settle(page);
    assert.deepEqual((await history(page)).map((e) => [e.type, e.text, e.before, e.after]),
      [['command', 'make it short', 'one two', 'one']]);

    await emit('dictation-complete', { text: 'to delete', wordCount: 2, sessionId: 'x' });
    await settle(page);
    // The toasts of the paused clock go.
    await page.clock.runFor(5000);
    await page.hover('#activity-list .activity-row');
    await page.click('#activity-list .activity-row >> [data-action="delete"]');
    assert.deepEqual((await history(page)).map((e) => e.text), ['make it short']);
    await waitFor(() => readFile(email)?.length === 1, 'the save after the delete');

    await signOut(page);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), `quillo_history_${email}`), null);
    assert.equal(await page.textContent('#activity-list .activity-empty-title'), 'Your activity will appear here');
    assert.equal(await page.textContent('#activity-list .activity-empty-hint'), 'Press Ctrl + Shift to begin');
    assert.equal(readFile(email).length, 1);
    await assertClean(page);
    await context.close();
  });

  test('a Vaver Avor under way while an update is offered: the card stands above the banner in the smallest window and in larger ones', async () => {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await openSignedIn(context, { email: 'card@example.org', createdAt: new Date().toISOString() });
    await emit('update-available', '1.0.40');
    const recording = SESSIONS.result.findIndex(([event, payload]) => event === 'command-state' && payload === 'processing');
    for (const [event, payload] of SESSIONS.result.slice(0, recording)) await emit(event, payload);
    await settle(page);
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));

    // What shows at the card's middle and just inside its lower edge, at the banner's middle, and
    // whether the card's box reaches into the banner's.
    const layout = () => page.evaluate(() => {
      const card = document.getElementById('command-card').getBoundingClientRect();
      const banner = document.getElementById('update-banner').getBoundingClientRect();
      const at = (x, y) => document.elementFromPoint(x, y)?.closest('#command-card, #update-banner')?.id ?? null;
      return {
        card: [at(card.left + card.width / 2, card.top + card.height / 2), at(card.left + card.width / 2, card.bottom - 2)],
        banner: at(banner.left + banner.width / 2, banner.top + banner.height / 2),
        overlap: card.bottom > banner.top,
        inWindow: card.top >= 0 && banner.bottom <= window.innerHeight && banner.height > 0,
      };
    });
    // The main window's smallest size and larger ones it may be given (it has no largest).
    const sizes = [
      ['smallest', 1300, 860], ['full HD', 1920, 1080], ['tall', 1300, 1400], ['wide and low', 2560, 860], ['4K', 3840, 2160],
    ];
    for (const [name, width, height] of sizes) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await layout(),
        { card: ['command-card', 'command-card'], banner: 'update-banner', overlap: false, inWindow: true }, name);
    }
    await page.setViewportSize({ width: 1300, height: 860 });
    assert.equal(await page.textContent('#command-label'), 'Speak your instruction...');
    await shoot(page, 'activity-card-over-update.png');
    await assertClean(page);
    await signOut(page);
    await context.close();
  });
});
