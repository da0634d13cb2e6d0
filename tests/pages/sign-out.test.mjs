// Signing out through the page ("Sign Out" clicked) empties every view of what it held of the
// user: vocabulary chips, Quick Phrases, history rows and the account's history key in local
// storage, and a Vaver Avor card that was showing. Against build/quillovoice and against the
// page-test program (which can send the program's events), both with the web double.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  binaryDir, launchBrowser, makeHome, openPage, programPath, startPageHost, startProgram, startWebHost, waitFor,
} from './support.mjs';

const EMAIL = 'ada@example.org';
const HISTORY_KEY = `quillo_history_${EMAIL}`;
const artefacts = path.join(binaryDir, 'tests', 'pages');

// A history saved by an earlier session of the account, as the native file keeps it.
const SAVED_HISTORY = [
  { timestamp: '2026-01-02T10:00:00.000Z', type: 'dictation', status: 'success', text: 'Saved words from before',
    wordCount: 4, duration: 2, sessionId: 'old-1' },
];

function seedHistory(home) {
  const folder = path.join(home.data, 'com.quillo.voice', 'history');
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'ada_example.org.json'), JSON.stringify(SAVED_HISTORY));
}

const activeView = (page) => page.evaluate(() => document.querySelector('.view.active').id);

// What the views show of the user, read off the page.
function userData(page) {
  return page.evaluate((key) => ({
    chips: [...document.querySelectorAll('#vocab-list .vocab-chip .vocab-word')].map((c) => c.textContent),
    phrases: [...document.querySelectorAll('#snippet-list .snippet-row .snippet-trigger')].map((r) => r.textContent),
    rows: document.querySelectorAll('#activity-list .activity-row').length,
    historyKeys: Object.keys(localStorage).filter((k) => k.startsWith('quillo_history')),
    stored: localStorage.getItem(key),
    cardShown: !document.getElementById('command-card').classList.contains('hidden'),
    name: document.getElementById('account-name').textContent,
    weekly: document.getElementById('tile-weekly-words').textContent,
  }), HISTORY_KEY);
}

const EMPTY = { chips: [], phrases: [], rows: 0, historyKeys: [], stored: null, cardShown: false, name: '--', weekly: '0' };

// Signs in with the e-mail form, then adds one vocabulary word and one Quick Phrase by hand.
async function signInAndFill(page) {
  await page.fill('#auth-email', EMAIL);
  await page.fill('#auth-password', 'correct horse');
  await page.click('#auth-submit');
  await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
  await page.click('.view.active .tab[data-view="customization"]');
  await page.fill('#vocab-input', 'Quillo');
  await page.click('#vocab-add');
  await page.fill('#snippet-trigger', 'my address');
  await page.fill('#snippet-replacement', '1 Main Street');
  await page.click('#snippet-add');
  await waitFor(async () => {
    const data = await userData(page);
    return data.chips.includes('Quillo') && data.phrases.includes('my address');
  }, 'the word and the Quick Phrase');
}

async function signOut(page) {
  await page.click('.view.active .tab[data-view="account"]');
  await page.click('#sign-out');
  await page.locator('.toast', { hasText: "You've been signed out successfully" }).waitFor();
  assert.equal(await activeView(page), 'view-login');
}

describe('sign-out through the page', () => {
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

  test('build/quillovoice: after "Sign Out" no view holds the account\'s data; its native history stays', async () => {
    const home = makeHome();
    seedHistory(home);
    const run = await startProgram(programPath, home, { QUILLOVOICE_API_URL: web.url });
    try {
      const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
      const page = await openPage(context, run.address);
      await waitFor(async () => await activeView(page) === 'view-login', 'the login view');
      await signInAndFill(page);
      await page.click('.view.active .tab[data-view="activity"]');
      await waitFor(async () => (await userData(page)).rows === 1, 'the saved history');
      assert.ok((await userData(page)).stored.includes('Saved words from before'));

      await signOut(page);
      assert.deepEqual(await userData(page), EMPTY);
      const file = path.join(home.data, 'com.quillo.voice', 'history', 'ada_example.org.json');
      assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), SAVED_HISTORY);
      assert.deepEqual(page.problems, []);
      await context.close();
    } finally {
      await run.stop();
    }
  });

  test('page-test program: a dictation, a Vaver Avor card showing, then "Sign Out" empties every view', async () => {
    const host = await startPageHost({ QUILLOVOICE_API_URL: web.url });
    const emit = (event, payload) => host.request(`emit ${event} ${JSON.stringify(payload)}`);
    try {
      const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
      const page = await openPage(context, host.address);
      await page.evaluate(() => window.__quilloPageTest.ready);
      await signInAndFill(page);
      await page.click('.view.active .tab[data-view="activity"]');

      // A dictation as the program reports it, then a Vaver Avor that is still recording.
      await emit('dictation-state', 'recording');
      await emit('transcript-final', 'hello there');
      await emit('dictation-state', 'processing');
      await emit('dictation-state', 'idle');
      await emit('dictation-complete', { text: 'Hello there.', wordCount: 2, duration: 1.5, sessionId: 's-1' });
      await emit('command-state', 'copying');
      await emit('command-selection', { selectedText: 'Some selected text' });
      await emit('command-state', 'recording');
      await waitFor(async () => {
        const data = await userData(page);
        return data.rows === 1 && data.cardShown && data.historyKeys.includes(HISTORY_KEY);
      }, 'the entry and the card');

      await signOut(page);
      const after = await userData(page);
      await page.screenshot({ path: path.join(artefacts, 'sign-out-login.png') });
      assert.deepEqual(after, EMPTY);
      // Each view again, as a returning user would look at it: empty.
      await page.evaluate(() => window.__quilloPageTest.showView('customization'));
      await page.screenshot({ path: path.join(artefacts, 'sign-out-customization.png') });
      await page.evaluate(() => window.__quilloPageTest.showView('activity'));
      await page.screenshot({ path: path.join(artefacts, 'sign-out-activity.png') });
      assert.deepEqual(await userData(page), EMPTY);
      assert.deepEqual(page.problems, []);
      await context.close();
    } finally {
      await host.stop();
    }
  });
});
