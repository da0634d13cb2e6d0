// The settings view on the page-test program (the program's own start-up and commands): the
// microphone list on its poll, the microphone check's meter on the PulseAudio test server, the
// switches and the language across a restart, the update notices and the Vezov switch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { appDataJson, artefactDir, assertClean, openSettings, withPageHost } from './settings-support.mjs';
import {
  launchBrowser, makeHome, openPage, pageHostPath, programPath, startPageHost, startProgram, startWebHost, waitFor,
} from './support.mjs';

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('.toast')].map((t) => t.textContent));
const micOptions = (page) => page.evaluate(() => {
  const select = document.getElementById('setting-microphone');
  return { labels: [...select.options].map((o) => o.textContent), value: select.value };
});

describe('the settings view', () => {
  const shared = withPageHost();

  test('microphones come and go on the 2 s poll; a chosen one that goes falls back to "Default"', async () => {
    await shared.host.request('audio_inputs Built-in Microphone');
    const { context, page, tap } = await openSettings(shared.browser, shared.host);
    await waitFor(async () => (await micOptions(page)).labels.length === 2, 'the first list');
    assert.deepEqual(await micOptions(page),
      { labels: ['Default (Built-in Microphone)', 'Built-in Microphone'], value: '' });

    await shared.host.request('audio_inputs Built-in Microphone|USB Microphone');
    const polls = tap.calls('list_audio_devices').length;
    await page.clock.runFor(1999);
    assert.equal(tap.calls('list_audio_devices').length, polls);
    await page.clock.runFor(1);
    await waitFor(async () => (await micOptions(page)).labels.length === 3, 'the added microphone');

    await page.selectOption('#setting-microphone', 'USB Microphone');
    await waitFor(() => page.evaluate(() => localStorage.getItem('quillo_mic_device') === 'USB Microphone'),
      'the chosen microphone kept');
    assert.deepEqual(tap.calls('set_audio_device').at(-1).args, { deviceName: 'USB Microphone' });

    await shared.host.request('audio_inputs Built-in Microphone');
    await page.clock.runFor(2000);
    await waitFor(async () => (await micOptions(page)).labels.length === 2, 'the removed microphone gone');
    assert.equal((await micOptions(page)).value, '');

    // Leaving the view stops the poll.
    await page.evaluate(() => window.__quilloPageTest.showView('activity'));
    const left = tap.calls('list_audio_devices').length;
    await page.clock.runFor(6000);
    assert.equal(tap.calls('list_audio_devices').length, left);

    // The next opening forgets the saved microphone that is gone and tells the native side.
    await page.evaluate(() => window.__quilloPageTest.showView('settings'));
    await waitFor(() => page.evaluate(() => localStorage.getItem('quillo_mic_device') === null), 'forgotten');
    assert.deepEqual(tap.calls('set_audio_device').at(-1).args, { deviceName: null });
    await assertClean(page);
    await context.close();
  });

  test('switches and the language are written through the commands; failures put them back', async () => {
    const { context, page, tap } = await openSettings(shared.browser, shared.host, { clock: false });
    await waitFor(() => page.evaluate(() => document.getElementById('setting-language').value === 'en'),
      'the language read');
    const failures = [
      ['#setting-autostart', 'set_autostart', "Couldn't update the autostart setting — please try again"],
      ['#setting-context', 'set_context_awareness',
        "Couldn't update the context awareness setting — please try again"],
      ['#setting-auto-update', 'set_auto_update_on_launch',
        "Couldn't update the auto-update setting — please try again"],
    ];
    for (const [selector, command, toast] of failures) {
      const before = await page.isChecked(selector);
      tap.fail(command, 'Failed to save settings: disk full');
      await page.click(selector);
      await waitFor(async () => (await toasts(page)).includes(toast), toast);
      assert.equal(await page.isChecked(selector), before, command);
      tap.pass(command);
    }

    tap.fail('set_language', 'Failed to save settings: disk full');
    await page.selectOption('#setting-language', 'fr');
    await waitFor(async () => (await toasts(page)).includes("Couldn't change the language — please try again"),
      'the language toast');
    assert.equal(await page.inputValue('#setting-language'), 'en');
    tap.pass('set_language');
    await assertClean(page);
    await context.close();
  });

  test('update notices: the banner off the settings view, the callout on it, a dismissal per version', async () => {
    const { context, page } = await openSettings(shared.browser, shared.host, { clock: false });
    const shown = () => page.evaluate(() => ({
      banner: !document.getElementById('update-banner').classList.contains('hidden'),
      callout: !document.getElementById('update-callout').classList.contains('hidden'),
    }));
    assert.deepEqual(await shown(), { banner: false, callout: false });
    await shared.host.request('emit update-available "1.0.32"');
    await waitFor(async () => (await shown()).callout, 'the callout');
    assert.deepEqual(await shown(), { banner: false, callout: true });
    assert.equal(await page.textContent('#update-callout-text'), 'Version 1.0.32 is ready to install.');

    await page.evaluate(() => window.__quilloPageTest.showView('activity'));
    assert.deepEqual(await shown(), { banner: true, callout: true });
    assert.equal(await page.textContent('#update-banner-text'), 'v1.0.32 available');
    assert.equal(await page.getAttribute('#update-banner-dismiss', 'aria-label'), 'Dismiss update notice');
    await page.click('#update-banner-dismiss');
    assert.deepEqual(await shown(), { banner: false, callout: true });

    // The same version again stays dismissed; the probe event marks when it has been handled.
    await page.evaluate(() => new Promise((resolve) => {
      window.__QUILLO__.listen('probe', () => { window.probed = true; }).then(resolve);
    }));
    await shared.host.request('emit update-available "1.0.32"');
    await shared.host.request('emit probe null');
    await waitFor(() => page.evaluate(() => window.probed === true), 'the probe');
    assert.deepEqual(await shown(), { banner: false, callout: true });
    await shared.host.request('emit update-available "1.0.33"');
    await waitFor(async () => (await shown()).banner, 'the banner for a new version');
    assert.equal(await page.textContent('#update-banner-text'), 'v1.0.33 available');

    // The update subsystem's events and a manual install whose preparation fails.
    await shared.host.request('emit update-installing "1.0.33"');
    await shared.host.request('emit update-install-failed "Update install failed: no network"');
    await waitFor(async () => (await toasts(page)).length >= 2, 'the two toasts');
    const texts = await toasts(page);
    assert.ok(texts.includes('Installing update (v1.0.33) and restarting Quillo...'));
    assert.ok(texts.includes('Automatic update failed: Update install failed: no network. You can install it manually.'));
    await page.click('#update-banner-install');
    await waitFor(() => page.evaluate(() => document.getElementById('update-banner-install').textContent === 'Retry'),
      'the retry button');
    assert.equal(await page.textContent('#update-install'), 'Install update');
    assert.equal(await page.isEnabled('#update-install'), true);
    assert.ok((await toasts(page)).some((t) => t.startsWith('Update installation failed: ')));

    // The site is the build's (QUILLO_SITE_URL), as the bridge hands it to the page.
    const links = await page.evaluate(() => ['link-website', 'link-privacy', 'link-terms', 'review-link'].map(
      (id) => document.getElementById(id).href).concat(
      [...document.querySelectorAll('.update-whats-new')].map((a) => a.href)));
    assert.deepEqual(links, ['https://quillo.app/', 'https://quillo.app/privacy', 'https://quillo.app/terms',
      'https://quillo.app/review', 'https://quillo.app/updates', 'https://quillo.app/updates']);
    assert.equal(await page.evaluate(() => window.__QUILLO__.siteUrl), 'https://quillo.app');
    await assertClean(page);
    await context.close();
  });

  test('the manual update check: each answer its toast; the version it finds shows the notices', async () => {
    const { context, page, tap } = await openSettings(shared.browser, shared.host, { clock: false });
    const rows = [
      [{ status: 'up_to_date' }, "You're running the latest version of Quillo"],
      [{ status: 'in_progress' }, 'Already checking for updates — please wait'],
      [{ status: 'error', message: 'offline' }, "Couldn't check for updates — try again later"],
      [null, "Couldn't check for updates — try again later"],
      [{ status: 'available', version: '2.0.0' }, 'A new update (v2.0.0) is ready to install'],
    ];
    for (const [answer, toast] of rows) {
      await page.evaluate(() => document.getElementById('toast-container').replaceChildren());
      if (answer === null) tap.fail('check_for_update', 'Command failed'); else tap.answer('check_for_update', answer);
      await page.click('#update-check');
      await waitFor(async () => (await toasts(page)).includes(toast), toast);
      // The de-bounced button takes the next tap 250 ms later.
      await page.waitForTimeout(260);
    }
    assert.equal(await page.textContent('#update-callout-text'), 'Version 2.0.0 is ready to install.');
    await assertClean(page);
    await context.close();
  });

  test('the microphone hint, the check\'s failures and the microphone toasts', async () => {
    const { context, page, tap } = await openSettings(shared.browser, shared.host, { clock: false });
    const hint = () => page.evaluate(() => {
      const element = document.getElementById('mic-hint');
      return element.classList.contains('hidden') ? null : element.textContent;
    });
    await shared.host.request('emit effective-mic {"name":"Laptop Mic","mic_type":"builtin","overridden":true}');
    await waitFor(async () => (await hint()) === 'Using Laptop Mic for best accuracy', 'the hint');
    await shared.host.request('emit dictation-state "recording"');
    await shared.host.request('emit command-state "idle"');
    await waitFor(async () => (await hint()) === null, 'the hint hidden at idle');
    await shared.host.request('emit effective-mic {"name":"Laptop Mic","mic_type":"builtin","overridden":true}');
    await waitFor(async () => (await hint()) !== null, 'the hint again');
    await shared.host.request('emit effective-mic {"name":"USB","mic_type":"other","overridden":false}');
    await waitFor(async () => (await hint()) === null, 'the hint hidden');

    // A level arrives only while the check runs; a failed start resets the controls with its text.
    await shared.host.request('emit mic-check-level 0.5');
    await shared.host.request('emit mic-check-state {"state":"running","device_name":"X","message":"Testing X. Say a few words.","detected_audio":false}');
    await waitFor(async () => (await page.textContent('#mic-check-button')) === 'Stop test', 'running');
    assert.equal(await page.evaluate(() => document.getElementById('mic-meter').classList.contains('active')), false);
    await shared.host.request('emit mic-check-level 0.17');
    await waitFor(() => page.evaluate(() => document.getElementById('mic-meter-bar').style.width === '85%'), 'loud');
    assert.ok(await page.evaluate(() => document.getElementById('mic-meter-bar').classList.contains('loud')));
    await shared.host.request('emit mic-check-state {"state":"idle","device_name":"X","message":"Mic check stopped for X.","detected_audio":false}');
    await waitFor(async () => (await page.textContent('#mic-check-button')) === 'Check mic', 'idle');
    assert.equal(await page.textContent('#mic-check-status'), 'Mic check stopped for X.');
    for (const [error, toast] of [['Microphone check is already running.', 'Microphone check is already running.'],
      ['Token request failed: HTTP 503', 'Service temporarily unavailable — try again'],
      ['', "Couldn't check the microphone"]]) {
      tap.fail('start_mic_check', error);
      await page.click('#mic-check-button');
      await waitFor(async () => (await toasts(page)).includes(toast), toast);
      assert.equal(await page.textContent('#mic-check-status'), 'Say a few words to make sure this microphone is working');
      await page.waitForTimeout(260);
    }

    // A failed switch puts the drop-down back on the microphone in use, which stays saved.
    await shared.host.request('audio_inputs Built-in Microphone|USB Microphone');
    await waitFor(async () => (await micOptions(page)).labels.length === 3, 'both microphones');
    await page.selectOption('#setting-microphone', 'USB Microphone');
    await waitFor(() => page.evaluate(() => localStorage.getItem('quillo_mic_device') === 'USB Microphone'), 'the choice');
    tap.fail('set_audio_device', 'gone');
    await page.selectOption('#setting-microphone', 'Built-in Microphone');
    await waitFor(async () => (await toasts(page)).includes("Couldn't switch microphones — please try again"),
      'the switch toast');
    assert.equal((await micOptions(page)).value, 'USB Microphone');
    assert.equal(await page.evaluate(() => localStorage.getItem('quillo_mic_device')), 'USB Microphone');
    tap.pass('set_audio_device');
    tap.fail('list_audio_devices', 'Failed to list devices: busy');
    await page.evaluate(() => window.__quilloPageTest.showView('settings'));
    await waitFor(async () => (await toasts(page)).includes("Couldn't list microphones — using default"),
      'the list toast');
    await assertClean(page);
    await context.close();
  });

  test('the hotkey warning after a sign-in: the program\'s message, else the dictation shortcut, once', async () => {
    // A page-test program of its own, on a web double that signs everyone in.
    const web = await startWebHost();
    const host = await startPageHost({ QUILLOVOICE_API_URL: web.url });
    try {
      // The clock is paused before the warning is shown, so its 8 s start on the paused clock.
      const { context, page } = await openSettings(shared.browser, host);
      const warnings = () => page.evaluate(() => [...document.querySelectorAll('.toast.error')].map((t) => t.textContent));
      const signIn = async () => {
        await page.evaluate(() => window.__quilloPageTest.showView('login'));
        await page.fill('#auth-email', 'ada@example.org');
        await page.fill('#auth-password', 'correct horse');
        await page.press('#auth-password', 'Enter');
        await waitFor(() => page.evaluate(() => document.querySelector('.view.active').id === 'view-activity'),
          'the signed-in view');
      };
      const signOut = async () => {
        await page.evaluate(() => window.__quilloPageTest.showView('account'));
        await page.click('#sign-out');
        await waitFor(() => page.evaluate(() => document.querySelector('.view.active').id === 'view-login'),
          'the login view');
      };

      // A failure without a message names the dictation shortcut; the toast stays 8 s.
      await host.request('emit hotkey-error ""');
      await signIn();
      await waitFor(async () => (await warnings()).length === 1, 'the warning');
      assert.deepEqual(await warnings(), ['Hotkey registration failed — another app may be using ctrl+shift']);
      await page.clock.runFor(7500);
      assert.equal((await warnings()).length, 1);
      await page.clock.runFor(1000);
      assert.deepEqual(await warnings(), []);
      await page.clock.resume();

      // Shown once: the next sign-in has nothing to say.
      await signOut();
      await signIn();
      await page.waitForTimeout(300);
      assert.deepEqual(await warnings(), []);

      await host.request('emit hotkey-error "Global hotkeys failed to register."');
      await signOut();
      await signIn();
      await waitFor(async () => (await warnings()).includes('Global hotkeys failed to register.'), 'the message');
      await assertClean(page);
      await context.close();
    } finally {
      await host.stop();
      await web.stop();
    }
  });

  test('the Vezov switch hides the Vezov window at once and it stays hidden after the next sign-in', async () => {
    // A page-test program of its own, on a web double that signs everyone in.
    const web = await startWebHost();
    const host = await startPageHost({ QUILLOVOICE_API_URL: web.url });
    try {
      await host.request('window quillo-bar quillo-bar.html');
      const { context, page, tap } = await openSettings(shared.browser, host, { clock: false });
      const shownOrHidden = async () => (await host.records()).filter((line) => /^window quillo-bar (show|hide)$/.test(line));
      const before = (await shownOrHidden()).length;
      const hides = tap.calls('hide_quillo_bar').length;
      await page.click('#setting-pulse');
      await waitFor(async () => (await shownOrHidden()).length > before, 'the Vezov window hidden');
      assert.equal((await shownOrHidden()).at(-1), 'window quillo-bar hide');
      assert.equal(await page.evaluate(() => localStorage.getItem('pulse-visible')), 'false');
      assert.equal(tap.calls('hide_quillo_bar').length, hides + 1);

      // A sign-in through the form runs the visibility rule, which reads the same key.
      const asked = tap.sent.length;
      await page.evaluate(() => window.__quilloPageTest.showView('login'));
      await page.fill('#auth-email', 'ada@example.org');
      await page.fill('#auth-password', 'correct horse');
      await page.press('#auth-password', 'Enter');
      await waitFor(() => page.evaluate(() => document.querySelector('.view.active').id === 'view-activity'),
        'the signed-in view');
      await waitFor(() => tap.sent.slice(asked).some((call) => call.command === 'hide_quillo_bar'), 'the rule run');
      assert.equal(tap.calls('show_quillo_bar').length, 0);
      assert.ok((await shownOrHidden()).slice(before).every((line) => line === 'window quillo-bar hide'));
      await page.evaluate(() => window.__quilloPageTest.showView('settings'));
      assert.equal(await page.isChecked('#setting-pulse'), false);
      await assertClean(page);
      await context.close();
    } finally {
      await host.stop();
      await web.stop();
    }
  });
});

describe('settings across a restart of the program', () => {
  test('each switch and the language are in settings.json and read back by the next run', async () => {
    const home = makeHome();
    const browser = await launchBrowser();
    let host = await startProgram(pageHostPath, home);
    let { context, page } = await openSettings(browser, host, { clock: false });
    await waitFor(() => page.evaluate(() => document.getElementById('setting-language').value === 'en'),
      'the language read');
    const switches = ['#setting-autostart', '#setting-context', '#setting-auto-update'];
    const before = [];
    for (const selector of switches) before.push(await page.isChecked(selector));
    assert.deepEqual(before, [true, true, true]);
    for (const selector of switches) await page.click(selector);
    await page.selectOption('#setting-language', 'de');
    const readSettings = () => appDataJson(home, 'settings.json');
    const written = { auto_update_on_launch: false, autostart_initialized: true, context_awareness: false,
      language: 'de' };
    await waitFor(() => JSON.stringify(readSettings()) === JSON.stringify(written), 'settings.json written');
    await context.close();
    await host.stop();

    host = await startProgram(pageHostPath, home);
    ({ context, page } = await openSettings(browser, host, { clock: false }));
    await waitFor(() => page.evaluate(() => document.getElementById('setting-language').value === 'de'),
      'the language read back');
    const after = [];
    for (const selector of switches) after.push(await page.isChecked(selector));
    assert.deepEqual(after, [false, false, false]);
    assert.deepEqual(readSettings(), written);
    // The view scrolls inside the 860 px window; the artefact shows every card at once.
    await page.setViewportSize({ width: 1300, height: 1150 });
    await page.screenshot({ path: path.join(artefactDir, 'settings-view.png') });
    await assertClean(page);
    await context.close();
    await host.stop();
    await browser.close();
  });
});

describe('build/quillovoice', () => {
  test('the main page loads clean with the settings markup and the program\'s shortcuts drawn', async () => {
    const run = await startProgram(programPath);
    const browser = await launchBrowser();
    try {
      const context = await browser.newContext();
      const page = await openPage(context, run.address);
      await waitFor(() => page.evaluate(() =>
        document.querySelector('[data-hotkey="paste"]')?.textContent === 'Ctrl + Alt + KeyV'), 'the shortcuts');
      assert.equal(await page.evaluate(() => document.getElementById('setting-language').options.length), 61);
      await page.waitForTimeout(300);
      await assertClean(page);
      await context.close();
    } finally {
      await browser.close();
      await run.stop();
    }
  });
});

// Kept last: it needs the PulseAudio test server of the test environment.
describe('the microphone check on the PulseAudio test server', () => {
  const pulse = process.env.QUILLO_PULSE_STATUS;
  test('the real audio host\'s microphones are listed and the meter moves with the speech', {
    skip: pulse === 'running' ? false : `no PulseAudio test server (${pulse ?? 'scripts/test.sh starts one'})`,
  }, async () => {
    // The program reaches the test server from the folders of its own run.
    process.env.PULSE_SERVER = `unix:${process.env.XDG_RUNTIME_DIR}/pulse/native`;
    const cookie = path.join(os.homedir(), '.config', 'pulse', 'cookie');
    if (fs.existsSync(cookie)) process.env.PULSE_COOKIE = cookie;
    const host = await startPageHost();
    const browser = await launchBrowser();
    try {
      const { context, page, tap } = await openSettings(browser, host, { clock: false });
      await waitFor(async () => (await micOptions(page)).labels.includes('pulse'), 'the PulseAudio device');
      const { labels } = await micOptions(page);
      assert.match(labels[0], /^Default \(.+\)$/);
      assert.ok(labels.includes('default'));
      // The poll asks the real host again; an unchanged answer leaves the list as it is.
      await page.evaluate(() => { document.getElementById('setting-microphone').options[0].dataset.kept = '1'; });
      await waitFor(() => tap.calls('list_audio_devices').length >= 2, 'the poll', 6000);
      await page.waitForTimeout(200);
      assert.equal(await page.evaluate(() => document.getElementById('setting-microphone').options[0].dataset.kept), '1');

      await page.click('#mic-check-button');
      await waitFor(() => page.evaluate(() => document.getElementById('mic-check-button').textContent === 'Stop test'),
        'the check running');
      const widths = [];
      await waitFor(async () => {
        widths.push(await page.evaluate(() => parseFloat(document.getElementById('mic-meter-bar').style.width) || 0));
        return new Set(widths.filter((w) => w > 0)).size >= 3;
      }, 'the meter moving', 8000);
      assert.ok(await page.evaluate(() => document.getElementById('mic-meter').classList.contains('active')));
      await waitFor(() => page.evaluate(() => document.getElementById('mic-check-button').textContent === 'Check mic'),
        'the check ended', 15000);
      assert.match(await page.textContent('#mic-check-status'), / is picking up audio\.$/);
      assert.equal(await page.evaluate(() => document.getElementById('mic-meter-bar').style.width), '0%');
      await assertClean(page);
      await context.close();
    } finally {
      await browser.close();
      await host.stop();
    }
  });
});
