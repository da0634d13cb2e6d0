// The hotkey card of the settings view on the page-test program: the shortcut drawing and
// comparison, the recorder driven by real key events, and a recorded shortcut reaching
// hotkeys.json and the keyboard hook.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { launchBrowser, openPage, startPageHost, waitFor, sleep } from './support.mjs';
import { appDataJson, artefactDir, assertClean, openSettings, pressChord, tapBridge, withPageHost } from './settings-support.mjs';

const buttonText = (page, which) => page.textContent(`[data-hotkey="${which}"]`);
const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));

describe('the hotkey settings', () => {
  const shared = withPageHost();

  test('drawing and comparing shortcuts', async () => {
    const { context, page } = await openSettings(shared.browser, shared.host, { clock: false });
    const drawn = await page.evaluate(() => ['', 'fn', 'FN', 'ctrl+shift', 'Control + Alt + Space',
      'ctrl+super+alt+enter', 'Ctrl+Win+K', 'ctrl+meta+k', 'control+alt+KeyV', 'shift+win', 'ctrl+win+alt+enter']
      .map((text) => {
      const element = window.__quilloPageTest.formatHotkeyDisplay(text);
      return [element.textContent, element.classList.contains('not-set')];
    }));
    assert.deepEqual(drawn, [
      ['Not set', true], ['Fn', false], ['Fn', false], ['Ctrl + Shift', false], ['Ctrl + Alt + Space', false],
      ['Ctrl + Win + Alt + enter', false], ['Ctrl + Win + K', false], ['Ctrl + Win + k', false],
      // "win" is no modifier name of its own: it shows as it came.
      ['Ctrl + Alt + KeyV', false], ['Shift + win', false], ['Ctrl + win + Alt + enter', false],
    ]);

    const same = await page.evaluate(() => [
      ['Ctrl+Super+K', 'Ctrl+Win+K'], ['ctrl+alt+v', 'control+alt+KeyV'], ['Ctrl+Shift', 'shift+ctrl'],
      ['Ctrl+Alt+Space', 'control+alt+Space'], ['Ctrl+Meta+5', 'control+super+Digit5'],
      ['Ctrl+Alt+V', 'Ctrl+Shift+V'], ['Ctrl+Alt+V', 'Ctrl+Alt+B'], ['Ctrl+Shift', 'Ctrl+Shift+Enter'],
    ].map(([a, b]) => window.__quilloPageTest.sameShortcut(a, b)));
    assert.deepEqual(same, [true, true, true, true, true, false, false, false]);

    const names = await page.evaluate(() => ['Space', 'Enter', 'ArrowUp', 'Minus', 'Backslash', 'Backquote',
      'NumpadEnter', 'KeyQ', 'Digit7', 'F1', 'F24', 'Numpad3', 'F', 'F123', 'IntlBackslash', 'ContextMenu', 'keyq']
      .map((code) => window.__quilloPageTest.keyNameForCode(code)));
    assert.deepEqual(names, ['Space', 'Enter', 'Up', '-', '\\', '`', 'NumEnter', 'Q', '7', 'F1', 'F24', 'Num3',
      null, null, null, null, null]);

    // The rows in order, with the program's answer drawn over the defaults.
    await waitFor(async () => (await buttonText(page, 'paste')) === 'Ctrl + Alt + KeyV', 'the saved shortcuts');
    const rows = await page.evaluate(() => [...document.querySelectorAll('.hotkey-row')].map((row) =>
      [row.querySelector('.settings-label').textContent, row.querySelector('.hotkey-button').textContent]));
    assert.deepEqual(rows, [
      ['Voice dictation', 'Ctrl + Shift'], ['Hands-free voice dictation', 'Ctrl + Alt + Space'],
      ['Vaver Avor', 'Ctrl + Alt + Win + Enter'], ['Paste last result', 'Ctrl + Alt + KeyV'],
    ]);
    await context.close();
  });

  test('the shortcuts the page draws before the program answers are the program\'s own defaults', async () => {
    const rows = (page) => page.evaluate(() => [...document.querySelectorAll('.hotkey-row')].map((row) =>
      [row.querySelector('.hotkey-button').dataset.hotkey, row.querySelector('.hotkey-button').textContent]));
    // The program at its defaults, as the page draws its answer.
    const { context, page, tap } = await openSettings(shared.browser, shared.host, { clock: false });
    await page.click('#hotkeys-reset');
    await waitFor(() => tap.calls('reset_hotkeys').length === 1, 'the reset');
    await page.reload();
    await page.evaluate(() => window.__quilloPageTest.ready);
    await page.evaluate(() => window.__quilloPageTest.showView('settings'));
    await waitFor(async () => (await buttonText(page, 'paste')) === 'Ctrl + Alt + KeyV', 'the program\'s shortcuts');
    const native = await rows(page);

    // The page's own, with the program's answer held back.
    const held = await shared.browser.newContext({ viewport: { width: 1300, height: 860 } });
    const waiting = await openPage(held, 'about:blank');
    (await tapBridge(waiting)).fail('get_hotkeys', 'held back by the test');
    await waiting.goto(shared.host.address);
    await waiting.evaluate(() => window.__quilloPageTest.ready);
    await waiting.evaluate(() => window.__quilloPageTest.showView('settings'));
    const drawn = await rows(waiting);

    assert.deepEqual(drawn.map(([which]) => which), native.map(([which]) => which));
    for (const [index, [which, text]] of drawn.entries()) {
      const same = await waiting.evaluate(([a, b]) => window.__quilloPageTest.sameShortcut(a, b),
        [text.replace(/ \+ /g, '+'), native[index][1].replace(/ \+ /g, '+')]);
      assert.ok(same, `${which}: the page draws "${text}" before the answer, the program's default is "${native[index][1]}"`);
    }
    await held.close();
    await context.close();
  });

  test('the recorder, key sequence by key sequence; the hook resumes 600 ms after every end', async () => {
    const { context, page, tap } = await openSettings(shared.browser, shared.host);
    await page.click('#hotkeys-reset');
    await waitFor(() => tap.calls('reset_hotkeys').length === 1, 'the reset');
    await page.clock.runFor(300);

    const modifierWarning = 'Shortcut must include a modifier key (Ctrl, Shift, Alt, or Win)';
    // keys: ['down', key] | ['up', key] | ['press', key]; then the change sent (or none) and the toasts.
    const rows = [
      { name: 'Ctrl and Shift, Shift released first', which: 'dictation',
        keys: [['down', 'Control'], ['down', 'Shift'], ['up', 'Shift'], ['up', 'Control']], change: 'Ctrl+Shift' },
      { name: 'Ctrl and Shift, Ctrl released first', which: 'dictation',
        keys: [['down', 'Control'], ['down', 'Shift'], ['up', 'Control'], ['up', 'Shift']], change: 'Ctrl+Shift' },
      { name: 'Ctrl+Alt+V', which: 'paste',
        keys: [['down', 'Control'], ['down', 'Alt'], ['press', 'KeyV'], ['up', 'Alt'], ['up', 'Control']],
        change: 'Ctrl+Alt+V' },
      { name: 'V alone warns; no modifier-only chord finishes after it; Escape cancels', which: 'handsfree',
        keys: [['press', 'KeyV'], ['down', 'Control'], ['down', 'Shift'], ['up', 'Shift'], ['up', 'Control'],
          ['press', 'Escape']], toasts: [modifierWarning], shown: 'Ctrl + Alt + Space' },
      { name: 'an unsupported key warns and recording goes on', which: 'handsfree',
        keys: [['down', 'Control'], ['press', 'ContextMenu'], ['up', 'Control'], ['press', 'Escape']],
        toasts: ['Unsupported key'], shown: 'Ctrl + Alt + Space' },
      { name: 'Escape alone cancels', which: 'command', keys: [['press', 'Escape']], shown: 'Ctrl + Win + Alt + Enter' },
      { name: 'Ctrl+Escape is recorded', which: 'command',
        keys: [['down', 'Control'], ['press', 'Escape'], ['up', 'Control']], change: 'Ctrl+Escape' },
      { name: 'the Windows key of a key shortcut is written "Super"', which: 'command',
        keys: [['down', 'Control'], ['down', 'Meta'], ['press', 'KeyK'], ['up', 'Meta'], ['up', 'Control']],
        change: 'Ctrl+Super+K', shown: 'Ctrl + Win + K' },
      { name: 'Backspace on dictation warns', which: 'dictation',
        keys: [['press', 'Backspace'], ['press', 'Escape']], toasts: [modifierWarning] },
      { name: 'Backspace on Vaver Avor warns', which: 'command',
        keys: [['press', 'Backspace'], ['press', 'Escape']], toasts: [modifierWarning] },
      { name: 'Backspace on hands-free clears it', which: 'handsfree', keys: [['press', 'Backspace']], change: '',
        shown: 'Not set' },
      { name: 'a shortcut another action has, in another case, is refused without a native call',
        which: 'dictation', keys: [['down', 'Control'], ['down', 'Alt'], ['press', 'KeyV'], ['up', 'Alt'],
          ['up', 'Control']], toasts: ['Already used by another hotkey'], shown: 'Ctrl + Shift' },
    ];

    for (const row of rows) {
      await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
      const changes = tap.calls('change_hotkey').length;
      const starts = tap.calls('start_fn_recording').length;
      const stops = tap.calls('stop_fn_recording').length;
      await page.click(`[data-hotkey="${row.which}"]`);
      await waitFor(() => tap.calls('start_fn_recording').length === starts + 1, `${row.name}: the hook paused`);
      assert.equal(await buttonText(page, row.which), 'Press keys...', row.name);
      assert.ok((await toasts(page)).includes('Recording hotkey — press a key combo (e.g. Ctrl+Shift)'), row.name);
      for (const [kind, key] of row.keys) await page.keyboard[kind](key);

      if (row.change !== undefined) {
        await waitFor(() => tap.calls('change_hotkey').length === changes + 1, `${row.name}: the change`);
        assert.deepEqual(tap.calls('change_hotkey').at(-1).args, { which: row.which, shortcutStr: row.change },
          row.name);
        await waitFor(async () => (await buttonText(page, row.which)) !== 'Press keys...', `${row.name}: redrawn`);
      } else {
        await sleep(100);
        assert.equal(tap.calls('change_hotkey').length, changes, row.name);
      }
      if (row.shown) {
        await waitFor(async () => (await buttonText(page, row.which)) === row.shown, `${row.name}: ${row.shown}`);
      }
      const shownToasts = (await toasts(page)).slice(1);
      assert.deepEqual(shownToasts, row.toasts ?? [], row.name);

      await page.clock.runFor(599);
      await sleep(100);
      assert.equal(tap.calls('stop_fn_recording').length, stops, `${row.name}: no resume before 600 ms`);
      await page.clock.runFor(1);
      await waitFor(() => tap.calls('stop_fn_recording').length === stops + 1, `${row.name}: resumed at 600 ms`);
    }

    // A click elsewhere cancels; a new recording within the 600 ms keeps the hook paused.
    const stops = tap.calls('stop_fn_recording').length;
    await page.click('[data-hotkey="paste"]');
    await page.clock.runFor(300);
    await page.click('#settings-general-title');
    assert.equal(await buttonText(page, 'paste'), 'Ctrl + Alt + V');
    await page.clock.runFor(300);
    // The picture shows the card and this recording's own toast, not those of the rows before.
    await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
    await page.click('[data-hotkey="dictation"]');
    await page.evaluate(() => document.querySelector('.hotkey-row').scrollIntoView({ block: 'center' }));
    await page.screenshot({ path: path.join(artefactDir, 'hotkey-recorder.png') });
    await page.clock.runFor(300);
    await sleep(100);
    assert.equal(tap.calls('stop_fn_recording').length, stops);
    await page.click('[data-hotkey="dictation"]');
    assert.equal(await buttonText(page, 'dictation'), 'Ctrl + Shift');
    await page.clock.runFor(600);
    await waitFor(() => tap.calls('stop_fn_recording').length === stops + 1, 'one resume after the last end');
    await sleep(100);
    assert.equal(tap.calls('stop_fn_recording').length, stops + 1);

    // Reset draws the defaults again without asking for the saved shortcuts.
    const asked = tap.calls('get_hotkeys').length;
    await page.click('#hotkeys-reset');
    await waitFor(async () => (await buttonText(page, 'handsfree')) === 'Ctrl + Alt + Space', 'the defaults');
    assert.equal(await buttonText(page, 'command'), 'Ctrl + Win + Alt + Enter');
    assert.equal(tap.calls('get_hotkeys').length, asked);
    await assertClean(page);
    await context.close();
  });

  test('a refusal of the program shows "Failed: " with its text and the old shortcut', async () => {
    const { context, page, tap } = await openSettings(shared.browser, shared.host, { clock: false });
    await page.click('[data-hotkey="command"]');
    await waitFor(() => tap.calls('start_fn_recording').length === 1, 'the hook paused');
    // "Ctrl+Alt" is a prefix of the hands-free shortcut's modifiers: the program refuses it.
    await pressChord(page, ['Control', 'Alt']);
    await waitFor(async () => (await toasts(page)).some((t) => t.startsWith('Failed: ')), 'the refusal');
    assert.ok((await toasts(page)).includes('Failed: Conflicts with Hands-free voice dictation on Windows. ' +
      'Modifier-only shortcuts cannot be prefixes of other hotkeys.'));
    assert.deepEqual(tap.calls('change_hotkey').map((c) => c.args), [{ which: 'command', shortcutStr: 'Ctrl+Alt' }]);
    assert.equal(await buttonText(page, 'command'), 'Ctrl + Alt + Win + Enter');

    // The Fn events are heard only during a recording (this platform never sends them).
    await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
    await page.waitForTimeout(260);
    await page.click('[data-hotkey="paste"]');
    await waitFor(() => tap.calls('start_fn_recording').length === 2, 'the second recording');
    await shared.host.request('emit fn-recording-error ""');
    await shared.host.request('emit accessibility-granted null');
    await waitFor(() => tap.calls('start_fn_recording').length === 3, 'the hook paused again');
    await shared.host.request('emit fn-key-recorded ""');
    await waitFor(() => tap.calls('change_hotkey').length === 2, 'the Fn shortcut sent');
    assert.deepEqual(tap.calls('change_hotkey')[1].args, { which: 'paste', shortcutStr: 'Fn' });
    await waitFor(async () => (await toasts(page)).includes('Failed: Fn key is only supported on macOS'), 'refused');
    assert.deepEqual((await toasts(page)).slice(1, 3), ['Fn key unavailable — grant Accessibility permission',
      'Accessibility granted — press Fn now to record']);
    await shared.host.request('emit fn-key-recorded "fn"');
    await shared.host.request('emit fn-recording-error "late"');
    await sleep(200);
    assert.equal(tap.calls('change_hotkey').length, 2);
    assert.equal((await toasts(page)).includes('late'), false);

    // The program answers a shortcut in its own spelling ("control+super+KeyK"): a recording of the
    // same keys ("Ctrl+Super+K") is still the same shortcut and is refused without a native call.
    await page.evaluate(() => window.__QUILLO__.invoke('change_hotkey', { which: 'command', shortcutStr: 'Ctrl+Win+K' }));
    await page.reload();
    await page.evaluate(() => window.__quilloPageTest.ready);
    await page.evaluate(() => window.__quilloPageTest.showView('settings'));
    await waitFor(async () => (await buttonText(page, 'command')) === 'Ctrl + Win + KeyK', 'the program\'s spelling');
    const before = tap.calls('change_hotkey').length;
    await page.click('[data-hotkey="dictation"]');
    await pressChord(page, ['Control', 'Meta'], 'KeyK');
    await waitFor(async () => (await toasts(page)).includes('Already used by another hotkey'), 'the refusal');
    await sleep(100);
    assert.equal(tap.calls('change_hotkey').length, before);
    await page.evaluate(() => window.__QUILLO__.invoke('reset_hotkeys'));
    await assertClean(page);
    await context.close();
  });

  test('held modifiers show as they go down, in the order Ctrl, Shift, Alt, Win; releasing them finishes', async () => {
    const { context, page, tap } = await openSettings(shared.browser, shared.host, { clock: false });
    await page.click('[data-hotkey="command"]');
    await waitFor(() => tap.calls('start_fn_recording').length === 1, 'the hook paused');
    for (const [key, shown] of [['Alt', 'Alt+...'], ['Meta', 'Alt+Win (release to set)'],
      ['Control', 'Ctrl+Alt+Win (release to set)'], ['Shift', 'Ctrl+Shift+Alt+Win (release to set)']]) {
      await page.keyboard.down(key);
      assert.equal(await buttonText(page, 'command'), shown, key);
    }
    for (const key of ['Shift', 'Control', 'Meta', 'Alt']) await page.keyboard.up(key);
    await waitFor(() => tap.calls('change_hotkey').length === 1, 'the change');
    assert.deepEqual(tap.calls('change_hotkey')[0].args, { which: 'command', shortcutStr: 'Ctrl+Shift+Alt+Win' });
    await page.evaluate(() => window.__QUILLO__.invoke('reset_hotkeys'));
    await assertClean(page);
    await context.close();
  });
});

describe('a recorded shortcut in the program', () => {
  test('reaches hotkeys.json and the keyboard hook: the new chord starts a dictation, the old does nothing',
    async () => {
      const host = await startPageHost();
      const browser = await launchBrowser();
      try {
        const { context, page, tap } = await openSettings(browser, host, { clock: false });
        await page.evaluate(async () => {
          window.states = [];
          await window.__QUILLO__.listen('dictation-state', (e) => window.states.push(e.payload));
          await window.__QUILLO__.invoke('set_jwt', { token: 'page-test-token' });
        });
        // The activity list emptied by hand shows the shortcut of the moment.
        await page.click('.view.active .tab[data-view="activity"]');
        await host.request('emit dictation-complete {"text":"Hello.","wordCount":1,"duration":1,"sessionId":"s"}');
        await page.hover('#activity-list .activity-row');
        await page.click('#activity-list .activity-row [data-action="delete"]');
        assert.equal(await page.textContent('#activity-list .activity-empty-hint'), 'Press Ctrl + Shift to begin');
        await page.click('.view.active .tab[data-view="settings"]');

        await page.click('[data-hotkey="dictation"]');
        await pressChord(page, ['Control', 'Alt'], 'KeyD');
        await waitFor(async () => (await buttonText(page, 'dictation')) === 'Ctrl + Alt + D', 'the new shortcut');
        await waitFor(() => tap.calls('stop_fn_recording').length === 1, 'the hook resumed');

        assert.deepEqual(appDataJson(host.home, 'hotkeys.json'), { command: 'control+alt+super+Enter', dictation: 'control+alt+KeyD',
          handsfree: 'control+alt+Space', paste: 'control+alt+KeyV' });

        // The activity view's empty list names the new shortcut in the same caps.
        await page.click('.view.active .tab[data-view="activity"]');
        assert.equal(await page.textContent('#activity-list .activity-empty-hint'), 'Press Ctrl + Alt + D to begin');
        assert.deepEqual(await page.$$eval('#activity-list .activity-empty-hint .key-cap', (caps) =>
          caps.map((c) => c.textContent)), ['Ctrl', 'Alt', 'D']);
        await page.screenshot({ path: path.join(artefactDir, 'activity-empty-changed-shortcut.png') });

        // The old chord, held well past the 50 ms that confirms a modifier-only press.
        await host.request('key 17 down');
        await host.request('key 16 down');
        await sleep(400);
        await host.request('key 16 up');
        await host.request('key 17 up');
        await sleep(300);
        assert.deepEqual(await page.evaluate(() => window.states), []);

        await host.request('key 17 down');
        await host.request('key 18 down');
        await host.request('key 68 down');
        await waitFor(() => page.evaluate(() => window.states.includes('starting')), 'the dictation started');
        await host.request('key 68 up');
        await host.request('key 18 up');
        await host.request('key 17 up');
        await assertClean(page);
        await context.close();
      } finally {
        await browser.close();
        await host.stop();
      }
    });
});
