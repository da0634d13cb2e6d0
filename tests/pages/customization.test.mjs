// The customization view on the page-test program against the loopback user-data service: App
// Styles, the Dictionary with its files, Quick Phrases, and what a failing call leaves behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  binaryDir, launchBrowser, makeHome, openPage, startPageHost, startUserDataService, waitFor,
} from './support.mjs';

const TOKEN = 'page-test-token';
const PRESETS = ['Teams', 'Outlook', 'Word', 'Gmail', 'Notepad', 'Slack', 'WhatsApp', 'Discord', 'Google Docs',
  'Notion', 'Telegram', 'VS Code', 'OneNote', 'LinkedIn'];
const PRESET_CARDS = ['Teams | Casual | Set up', 'Outlook | Formal | Set up', 'Word | Formal | Set up',
  'Gmail | Formal | Set up', 'Notepad | Casual | Set up', 'Slack | Casual | Set up', 'WhatsApp | Minimal | Set up',
  'Discord | Minimal | Set up', 'Google Docs | Formal | Set up', 'Notion | Formal | Set up',
  'Telegram | Minimal | Set up', 'VS Code | Formal | Set up', 'OneNote | Formal | Set up', 'LinkedIn | Formal | Set up'];

describe('the customization view', () => {
  let browser;
  const runs = [];

  before(async () => { browser = await launchBrowser(); });

  after(async () => {
    await browser?.close();
    for (const run of runs) await run.stop();
  });

  // A page-test program of its own on a user-data service of its own, and the main page signed in
  // there, showing the customization view with its lists loaded.
  async function signedIn({ clock = false, env = {} } = {}) {
    const service = await startUserDataService();
    const host = await startPageHost({ QUILLOVOICE_API_URL: service.url, ...env });
    runs.push(host, service);
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await openPage(context, 'about:blank');
    if (clock) await page.clock.install();
    await page.goto(host.address);
    await page.evaluate(() => window.__quilloPageTest.ready);
    // From here on the page's timers run only when a test moves its clock on.
    if (clock) await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
    const files = makeHome().root;
    const f = {
      service, host, context, page, files,
      invoke: (command, args) => page.evaluate(([c, a]) => window.__QUILLO__.invoke(c, a), [command, args]),
      toasts: () => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent)),
      clearToasts: () => page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => t.remove())),
      waitForToast: (text) => waitFor(async () => (await f.toasts()).some((t) =>
        (text instanceof RegExp ? text.test(t) : t === text)), `the toast "${text}"`),
      words: () => page.$$eval('#vocab-list .vocab-word', (words) => words.map((w) => w.textContent)),
      phrases: () => page.$$eval('#snippet-list .snippet-row', (rows) => rows.map((row) =>
        [row.querySelector('.snippet-trigger').textContent, row.querySelector('.snippet-replacement').textContent])),
      cards: () => page.$$eval('#style-grid .style-card', (cards) => cards.map((card) =>
        card.classList.contains('style-card-add') ? card.textContent
          : [...card.querySelectorAll('span')].map((s) => s.textContent).join(' | '))),
      lists: () => page.evaluate(() => JSON.stringify(window.__quilloPageTest.customizationLists())),
      modalOpen: (id) => page.evaluate((m) => !document.getElementById(m).classList.contains('hidden'), id),
      selected: (group) => page.$$eval(`${group} .selected`, (options) => options.map((o) =>
        o.getAttribute('data-preset') ?? o.getAttribute('data-icon'))),
      // A tap on a de-bounced button; the next tap on it counts only 250 ms later.
      tap: async (target) => {
        await (typeof target === 'string' ? page.click(target) : target.click());
        await page.waitForTimeout(260);
      },
      // The next file dialog chooses a file with this content.
      chooseFile: async (name, content) => {
        const file = path.join(files, name);
        fs.writeFileSync(file, content);
        await host.request(`dialog ${file}`);
        return file;
      },
    };
    await f.invoke('set_jwt', { token: TOKEN });
    await page.evaluate(async (token) => {
      window._accessToken = token;
      window.__quilloPageTest.showView('customization');
      await window.__quilloPageTest.loadUserData();
    }, TOKEN);
    return f;
  }

  const card = (f, name) => f.page.locator('#style-grid .style-card')
    .filter({ has: f.page.locator('.style-card-name', { hasText: new RegExp(`^${name}$`) }) });

  test('import: batches of 500, the exact summaries, duplicates skipped; a cancelled dialog shows and sends nothing', async () => {
    const f = await signedIn();
    await f.page.fill('#vocab-input', '  beta ');
    await f.page.press('#vocab-input', 'Enter');
    await waitFor(async () => (await f.words()).length === 1, 'the typed word');
    assert.deepEqual(await f.words(), ['beta']);
    assert.equal(await f.page.inputValue('#vocab-input'), '');

    const many = Array.from({ length: 1200 }, (_, i) => `term${String(i).padStart(4, '0')}`);
    const rows = [
      { name: '1,200 new distinct words', lines: many, batches: [500, 500, 200],
        toast: 'Successfully imported 1200 new words to your dictionary' },
      { name: '"alpha" three times and the known "beta"', lines: ['alpha', 'alpha', 'alpha', 'beta'], batches: [1],
        toast: 'Successfully imported 1 new word to your dictionary (1 duplicate skipped)' },
      { name: 'two new, three known', lines: ['gamma', 'delta', 'alpha', 'beta', 'term0001'], batches: [2],
        toast: 'Successfully imported 2 new words to your dictionary (3 duplicates skipped)' },
      { name: 'nothing new', lines: ['alpha', 'beta', 'alpha'], batches: [],
        toast: 'All 2 terms from that file are already in your dictionary' },
      { name: 'only blank lines', lines: ['  ', '\t'], batches: [],
        toast: 'The selected file is empty — add one word per line' },
    ];
    let posts = 1;  // the typed word
    for (const row of rows) {
      await f.clearToasts();
      await f.chooseFile('words.txt', row.lines.join('\r\n') + '\r\n');
      await f.tap('#vocab-import');
      await f.waitForToast(row.toast);
      const bodies = (await f.service.bodies('POST', '/vocabulary')).slice(posts);
      posts += bodies.length;
      assert.deepEqual(bodies.map((b) => b.words.length), row.batches, row.name);
      assert.equal(await f.page.isDisabled('#vocab-import'), false, row.name);
    }
    // The batches went out in file order, and the list shows every word the service holds.
    const sent = (await f.service.bodies('POST', '/vocabulary')).slice(1, 4).flatMap((b) => b.words);
    assert.deepEqual(sent, many);
    const shown = await f.words();
    assert.equal(shown.length, 1 + 1200 + 1 + 2);
    assert.deepEqual([shown.slice(0, 2), shown.slice(-3)], [['beta', 'term0000'], ['alpha', 'gamma', 'delta']]);

    // No file chosen: no toast, no call, the controls usable again.
    await f.clearToasts();
    await f.page.evaluate(() => window.__quilloPageTest.handleImport());
    assert.deepEqual(await f.toasts(), []);
    assert.equal((await f.service.bodies('POST', '/vocabulary')).length, posts);
    assert.equal(await f.page.isDisabled('#vocab-add'), false);
    assert.deepEqual(f.page.problems, []);
    await f.context.close();
  });

  test('import: a failing batch keeps the accepted ones; a failing first batch adds nothing', async () => {
    const f = await signedIn();
    const lines = Array.from({ length: 1100 }, (_, i) => `word${i}`);
    const rows = [
      { name: 'the first batch answered 500', after: 0, shown: 0,
        toast: /^Dictionary import failed: Add vocabulary failed: HTTP status server error \(500 Internal Server Error\)/ },
      { name: 'the second batch answered 500', after: 1, shown: 500,
        toast: 'Partial import: 500 words added before an error occurred. You can retry to import the rest.' },
    ];
    for (const row of rows) {
      await f.clearToasts();
      await f.service.request(`fault POST /vocabulary 500 ${row.after}`);
      await f.chooseFile('words.txt', lines.join('\n'));
      await f.tap('#vocab-import');
      await f.waitForToast(row.toast);
      assert.equal((await f.words()).length, row.shown, row.name);
      assert.equal(await f.page.isDisabled('#vocab-input'), false, row.name);
    }
    await f.context.close();
  });

  test('export writes a file that a later import reads back to the same words', async () => {
    const f = await signedIn();
    await f.clearToasts();
    await f.tap('#vocab-export');
    await f.waitForToast('Your dictionary is empty — add some words first');

    const words = ['Quillo Voice', 'naïve', 'C++', 'e.g. this'];
    for (const word of words) {
      await f.page.fill('#vocab-input', word);
      await f.tap('#vocab-add');
      await waitFor(async () => (await f.words()).includes(word), word);
    }
    const file = path.join(f.files, 'exported.txt');
    await f.host.request(`dialog ${file}`);
    await f.tap('#vocab-export');
    await f.waitForToast('Dictionary exported — 4 words saved to file');
    assert.equal(fs.readFileSync(file, 'utf8'), words.join('\n') + '\n');

    // A cancelled save dialog shows nothing.
    await f.clearToasts();
    await f.page.evaluate(() => window.__quilloPageTest.handleExport());
    assert.deepEqual(await f.toasts(), []);
    await f.context.close();

    const g = await signedIn();
    await g.host.request(`dialog ${file}`);
    await g.tap('#vocab-import');
    await g.waitForToast('Successfully imported 4 new words to your dictionary');
    assert.deepEqual(await g.words(), words);
    await g.context.close();
  });

  test('"Open" writes the snapshot of the list and opens its folder in the file manager', async () => {
    const bin = makeHome().root;
    const opened = path.join(bin, 'opened');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}'\n`, { mode: 0o755 });
    const f = await signedIn({ env: { PATH: `${bin}:${process.env.PATH}` } });
    await f.invoke('add_vocabulary', { words: ['alpha', 'beta gamma'] });
    await f.page.evaluate(() => window.__quilloPageTest.loadVocab());
    await f.tap('#vocab-open');
    const folder = (await waitFor(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8'), 'the file manager')).trim();
    assert.equal(fs.readFileSync(path.join(folder, 'dictionary.txt'), 'utf8'), 'alpha\nbeta gamma\n');
    assert.deepEqual(await f.toasts(), []);
    assert.deepEqual(f.page.problems, []);
    await f.context.close();
  });

  test('App Styles: a saved preset takes its place as "Active", others follow; the name is locked when editing', async () => {
    const f = await signedIn();
    assert.deepEqual(await f.cards(), [...PRESET_CARDS, '+ Add App']);

    await f.tap(card(f, 'Slack'));
    assert.equal(await f.modalOpen('style-modal'), true);
    assert.equal(await f.page.textContent('#style-modal-title'), 'Edit Slack');
    assert.equal(await f.page.inputValue('#style-name'), 'Slack');
    assert.equal(await f.page.isEditable('#style-name'), false);
    assert.equal(await f.page.inputValue('#style-matchers'), 'slack');
    assert.deepEqual([await f.selected('#style-presets'), await f.selected('#style-icons')], [['casual'], ['slack']]);
    assert.equal(await f.page.isVisible('#style-delete'), true);
    await f.tap('#style-presets [data-preset="formal"]');
    await f.tap('#style-save');
    await waitFor(async () => !(await f.modalOpen('style-modal')), 'the editor to close');

    await f.tap('#style-grid .style-card-add');
    assert.equal(await f.page.textContent('#style-modal-title'), 'Add App');
    assert.equal(await f.page.isEditable('#style-name'), true);
    assert.deepEqual([await f.page.inputValue('#style-name'), await f.page.inputValue('#style-matchers')], ['', '']);
    assert.deepEqual([await f.selected('#style-presets'), await f.selected('#style-icons')], [['formal'], ['app-generic']]);
    assert.equal(await f.page.isVisible('#style-delete'), false);
    const refusals = [
      ['   ', 'mail', 'App name is required.'],
      ['Mail', ' , ,', 'At least one app matcher is required.'],
    ];
    for (const [name, matchers, toast] of refusals) {
      await f.clearToasts();
      await f.page.fill('#style-name', name);
      await f.page.fill('#style-matchers', matchers);
      await f.tap('#style-save');
      await f.waitForToast(toast);
    }
    await f.page.fill('#style-name', '  Mail ');
    await f.page.fill('#style-matchers', ' mail, , thunderbird ,');
    await f.tap('#style-presets [data-preset="minimal"]');
    await f.tap('#style-icons [data-icon="imessage"]');
    await f.tap('#style-save');
    await waitFor(async () => (await f.cards()).length === 16, 'the new card');

    assert.deepEqual(await f.service.bodies('POST', '/styles'), [
      { appMatchers: ['slack'], appName: 'Slack', enabled: true, icon: 'slack', preset: 'formal', stylePrompt: 'Formal' },
      { appMatchers: ['mail', 'thunderbird'], appName: 'Mail', enabled: true, icon: 'imessage', preset: 'minimal',
        stylePrompt: 'Minimal' },
    ]);
    const expected = [...PRESET_CARDS];
    expected[PRESETS.indexOf('Slack')] = 'Slack | Formal | Active';
    assert.deepEqual(await f.cards(), [...expected, 'Mail | Minimal | Active', '+ Add App']);
    const icons = await f.page.$$eval('#style-grid .style-card-icon', (images) =>
      images.map((i) => [new URL(i.src).pathname, i.naturalWidth > 0]));
    assert.deepEqual(icons[PRESETS.indexOf('Notepad')], ['/icons/apps/app-generic.svg', true]);
    assert.deepEqual(icons[14], ['/icons/apps/imessage.svg', true]);

    // A pointer-up on the backdrop closes the editor; reopened, the saved style shows locked.
    await f.tap(card(f, 'Mail'));
    await f.page.mouse.click(5, 5);
    assert.equal(await f.modalOpen('style-modal'), false);
    await f.tap(card(f, 'Mail'));
    assert.deepEqual([await f.page.isEditable('#style-name'), await f.page.inputValue('#style-matchers')],
      [false, 'mail, thunderbird']);
    assert.deepEqual(await f.selected('#style-icons'), ['imessage']);
    await f.tap('#style-delete');
    await waitFor(async () => (await f.cards()).length === 15, 'the deleted card');
    assert.deepEqual(await f.service.bodies('DELETE', '/styles'), [{ appName: 'Mail' }]);
    assert.deepEqual(await f.cards(), [...expected, '+ Add App']);
    assert.deepEqual(f.page.problems, []);
    await f.context.close();
  });

  test('Quick Phrases: a one-word trigger is refused, runs of spaces count once; an update sends no "enabled"', async () => {
    const f = await signedIn();
    const add = async (trigger, replacement) => {
      await f.page.fill('#snippet-trigger', trigger);
      await f.page.fill('#snippet-replacement', replacement);
      await f.tap('#snippet-add');
    };
    await add('  brb ', 'be right back');
    await f.waitForToast('Trigger must be at least 2 words.');
    await f.clearToasts();
    await add('on my way', '');
    await add('  on  my  way ', 'On my way!');
    await waitFor(async () => (await f.phrases()).length === 1, 'the new phrase');
    await add('my email  address', 'me@example.org');
    await waitFor(async () => (await f.phrases()).length === 2, 'the second phrase');
    assert.deepEqual(await f.service.bodies('POST', '/snippets'), [
      { replacementText: 'On my way!', triggerPhrase: 'on  my  way' },
      { replacementText: 'me@example.org', triggerPhrase: 'my email  address' },
    ]);
    assert.deepEqual(await f.toasts(), []);
    assert.deepEqual([await f.page.inputValue('#snippet-trigger'), await f.page.inputValue('#snippet-replacement')],
      ['', '']);
    assert.deepEqual(await f.phrases(), [['on  my  way', 'On my way!'], ['my email  address', 'me@example.org']]);

    await f.tap('#snippet-list .snippet-row >> nth=0');
    assert.equal(await f.modalOpen('snippet-modal'), true);
    assert.deepEqual([await f.page.inputValue('#snippet-edit-trigger'), await f.page.inputValue('#snippet-edit-replacement')],
      ['on  my  way', 'On my way!']);
    await f.page.fill('#snippet-edit-trigger', 'omw');
    await f.tap('#snippet-save');
    await f.waitForToast('Trigger must be at least 2 words.');
    await f.page.fill('#snippet-edit-trigger', ' on my way now ');
    await f.page.fill('#snippet-edit-replacement', 'Be there\nsoon');
    await f.tap('#snippet-save');
    await waitFor(async () => !(await f.modalOpen('snippet-modal')), 'the editor to close');
    const updates = await f.service.bodies('PUT', '/snippets');
    assert.deepEqual(updates, [{ id: 1, replacementText: 'Be there\nsoon', triggerPhrase: 'on my way now' }]);
    assert.equal('enabled' in updates[0], false);
    assert.deepEqual((await f.phrases())[0], ['on my way now', 'Be there\nsoon']);

    // The row's "×" deletes at once without opening the editor; the editor's button deletes too.
    await f.tap('#snippet-list .snippet-row >> nth=1 >> .snippet-delete');
    await waitFor(async () => (await f.phrases()).length === 1, 'the deleted row');
    assert.equal(await f.modalOpen('snippet-modal'), false);
    await f.tap('#snippet-list .snippet-row >> nth=0');
    await f.tap('#snippet-delete');
    await waitFor(async () => (await f.phrases()).length === 0, 'the empty list');
    assert.equal(await f.modalOpen('snippet-modal'), false);
    assert.deepEqual(await f.service.bodies('DELETE', '/snippets'), [{ id: 2 }, { id: 1 }]);
    assert.deepEqual(f.page.problems, []);
    await f.context.close();
  });

  // Every change of the view at once against a failing service: each shows its text, no list moves.
  const failures = [
    { name: 'the service closed', clock: false, inject: (s) => s.request('stop'),
      friendly: (what) => new RegExp(`^${what} failed: .+`) },
    { name: 'the service answering 500', clock: false,
      inject: async (s) => {
        for (const call of ['POST /vocabulary', 'DELETE /vocabulary', 'POST /styles', 'POST /snippets', 'DELETE /snippets']) {
          await s.request(`fault ${call} 500`);
        }
      },
      friendly: (what) => new RegExp(`^${what} failed: HTTP status server error \\(500 Internal Server Error\\)`) },
    { name: 'the service not answering', clock: true,
      inject: async (s) => {
        for (const call of ['POST /vocabulary', 'DELETE /vocabulary', 'POST /styles', 'POST /snippets', 'DELETE /snippets']) {
          await s.request(`fault ${call} never`);
        }
      },
      friendly: (what) => new RegExp(`^${what} failed: error sending request for url`) },
  ];
  for (const failure of failures) {
    test(`failure: ${failure.name}`, { timeout: 120000 }, async () => {
      const f = await signedIn({ clock: failure.clock });
      await f.page.fill('#vocab-input', 'alpha');
      await f.tap('#vocab-add');
      await f.page.fill('#snippet-trigger', 'my address');
      await f.page.fill('#snippet-replacement', '1 Main Street');
      await f.tap('#snippet-add');
      await waitFor(async () => (await f.words()).length === 1 && (await f.phrases()).length === 1, 'the seeds');
      const before = [await f.lists(), await f.words(), await f.phrases(), await f.cards()];

      await failure.inject(f.service);
      await f.page.evaluate(() => {
        const t = window.__quilloPageTest;
        document.getElementById('vocab-input').value = 'gamma';
        t.handleAddWord();
        t.handleRemoveWord('alpha');
        document.getElementById('snippet-trigger').value = 'see you soon';
        document.getElementById('snippet-replacement').value = 'See you!';
        t.handleAddSnippet();
        document.querySelector('#snippet-list .snippet-delete').click();
        document.getElementById('style-name').value = 'Mail';
        document.getElementById('style-matchers').value = 'mail';
        t.handleSaveStyle();
      });
      await waitFor(async () => (await f.toasts()).length === 5, 'five toasts', 60000);
      const toasts = await f.toasts();
      const byPrefix = (prefix) => toasts.find((t) => t.startsWith(prefix))?.slice(prefix.length);
      assert.ok(toasts.includes("Couldn't add that word — please try again"), toasts.join('\n'));
      assert.ok(toasts.includes("Couldn't remove that word — please try again"), toasts.join('\n'));
      assert.ok(toasts.includes("Couldn't delete that Quick Phrase — please try again"), toasts.join('\n'));
      assert.match(byPrefix('Failed to save style: '), failure.friendly('Save style'));
      assert.match(byPrefix('Failed to add Quick Phrase: '), failure.friendly('Add snippet'));
      assert.deepEqual([await f.lists(), await f.words(), await f.phrases(), await f.cards()], before);
      assert.equal(await f.page.inputValue('#vocab-input'), 'gamma');
      if (failure.clock) {
        // The toasts go on the page's own clock.
        await f.page.clock.runFor(4200);
        assert.deepEqual(await f.toasts(), []);
      }
      assert.deepEqual(f.page.problems, []);
      await f.context.close();
    });
  }

  test('a service gone at loading, deleting a style or saving a phrase: each its toast, every list as it was', async () => {
    const f = await signedIn();
    await f.invoke('save_writing_style', { appName: 'Mail', stylePrompt: 'Casual', appMatchers: ['mail'],
      icon: 'app-generic', enabled: true, preset: 'casual' });
    await f.invoke('add_vocabulary', { words: ['alpha'] });
    await f.invoke('add_snippet', { triggerPhrase: 'my address', replacementText: '1 Main Street' });
    await f.page.evaluate(() => window.__quilloPageTest.loadUserData());
    await waitFor(async () => (await f.cards()).length === 16, 'the saved style');
    const before = [await f.lists(), await f.words(), await f.phrases(), await f.cards()];

    await f.service.request('stop');
    await f.clearToasts();
    await f.page.evaluate(() => window.__quilloPageTest.loadUserData());
    await waitFor(async () => (await f.toasts()).length === 2, 'the two sync toasts');
    assert.deepEqual((await f.toasts()).sort(), ["Couldn't sync App Styles — they'll update on next restart",
      'Dictionary sync failed — your custom words may not be applied until next restart']);
    assert.deepEqual([await f.lists(), await f.words(), await f.phrases(), await f.cards()], before);

    await f.clearToasts();
    await f.tap(card(f, 'Mail'));
    await f.tap('#style-delete');
    await f.waitForToast(/^Failed to delete style: Delete style failed: .+/);
    assert.equal(await f.modalOpen('style-modal'), true);
    await f.page.mouse.click(5, 5);
    await f.tap('#snippet-list .snippet-row >> nth=0');
    await f.page.fill('#snippet-edit-trigger', 'my home address');
    await f.tap('#snippet-save');
    await f.waitForToast(/^Failed to save Quick Phrase: Update snippet failed: .+/);
    assert.deepEqual([await f.lists(), await f.words(), await f.phrases(), await f.cards()], before);
    assert.deepEqual(f.page.problems, []);
    await f.context.close();
  });

  test('the view with presets, saved styles, words and phrases: a screenshot, no console error or policy violation', async () => {
    const f = await signedIn();
    await f.invoke('save_writing_style', { appName: 'Slack', stylePrompt: 'Formal', appMatchers: ['slack'],
      icon: 'slack', enabled: true, preset: 'formal' });
    await f.invoke('save_writing_style', { appName: 'Mail', stylePrompt: 'Casual', appMatchers: ['mail'],
      icon: 'app-generic', enabled: true, preset: 'casual' });
    await f.invoke('add_vocabulary', { words: ['Quillo', 'Kubernetes', 'naïve', 'Dr. Okafor', 'PostgreSQL'] });
    await f.invoke('add_snippet', { triggerPhrase: 'my email', replacementText: 'me@example.org' });
    await f.invoke('add_snippet', { triggerPhrase: 'on my way', replacementText: 'On my way, see you in ten minutes!' });
    await f.page.evaluate(() => window.__quilloPageTest.loadUserData());
    assert.equal((await f.cards()).length, 16);
    assert.equal((await f.words()).length, 5);
    assert.equal((await f.phrases()).length, 2);
    // The window is 860 px high and the view scrolls; the artefact shows all three cards at once.
    const artefacts = path.join(binaryDir, 'tests', 'pages');
    await f.page.setViewportSize({ width: 1300, height: 1400 });
    await f.page.screenshot({ path: path.join(artefacts, 'customization-view.png') });
    await f.page.setViewportSize({ width: 1300, height: 860 });
    await f.tap(card(f, 'Slack'));
    await f.page.screenshot({ path: path.join(artefacts, 'customization-style-editor.png') });
    // The picker offers the 22 pictures in their order, and each one draws.
    const picker = await f.page.$$eval('#style-icons img', (images) =>
      images.map((i) => [new URL(i.src).pathname.replace('/icons/apps/', ''), i.complete && i.naturalWidth > 0]));
    assert.deepEqual(picker, ['gmail', 'slack', 'discord', 'notion', 'teams', 'outlook', 'word', 'vscode',
      'googledocs', 'whatsapp', 'telegram', 'linkedin', 'imessage', 'onenote', 'chrome', 'github', 'figma', 'cursor',
      'x', 'safari', 'firefox', 'app-generic'].map((id) => [`${id}.svg`, true]));
    assert.deepEqual(f.page.problems, []);
    assert.deepEqual(await f.page.evaluate(() => window.__violations ?? []), []);

    // At sign-out the lists empty and the grid falls back to the presets.
    await f.page.evaluate(() => window.__quilloPageTest.showView('account'));
    await f.tap('#sign-out');
    assert.deepEqual([await f.words(), await f.phrases(), await f.cards()], [[], [], [...PRESET_CARDS, '+ Add App']]);
    await f.context.close();
  });
});
