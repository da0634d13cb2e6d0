// The sign-in view, the session and the account view on the page-test program, against the web
// double, with the browser's clock where time matters: the form's checks, token renewal, the
// profile poll's back-off, sign-out races, the usage tiles, the greeting, referrals, avatars and
// screenshots of the three screens.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { binaryDir, launchBrowser, openPage, sleep, startPageHost, startWebHost, waitFor } from './support.mjs';

const START = Date.parse('2030-01-01T09:00:00Z');
const PAUSED = START + 60000;
const screenshots = path.join(binaryDir, 'tests', 'pages', 'screenshots');

const base64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
const jwt = (exp) => `${base64url({ alg: 'HS256', typ: 'JWT' })}.${base64url({ sub: 'page-user', exp })}.c2ln`;
// The double's own token, valid until 2100.
const LONG_TOKEN = jwt(4102444800);
const SIGN_IN = (accessToken) => JSON.stringify({ accessToken, refreshToken: 'page-refresh-token',
  user: { id: 'page-user', email: 'ada@example.org', name: 'Ada Lovelace' } });
const activeView = async (page) => (await page.evaluate(() => document.querySelector('.view.active').id));

describe('sign-in, session and account view', () => {
  let web;
  let host;
  let browser;

  before(async () => {
    web = await startWebHost();
    host = await startPageHost({ QUILLOVOICE_API_URL: web.url });
    browser = await launchBrowser();
    fs.mkdirSync(screenshots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
    await web?.stop();
  });

  // The main page, signed out, with the browser's clock paused at PAUSED when `clock` is set.
  async function openMain({ clock = false, watch } = {}) {
    const context = await browser.newContext({ timezoneId: 'UTC', locale: 'en-US', viewport: { width: 1300, height: 860 } });
    const page = await openPage(context, host.address, async (p) => {
      if (clock) await p.clock.install({ time: START });
      if (watch) watch(p);
    });
    await page.evaluate(() => window.__quilloPageTest.ready);
    if (await activeView(page) !== 'view-login') await signOut(page);
    await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));
    if (clock) await page.clock.pauseAt(PAUSED);
    await web.request('clear');
    return page;
  }

  // "Sign Out" on the account view, as the user signs out.
  async function signOut(page) {
    if (await activeView(page) !== 'view-account') await page.click('.view.active .tab[data-view="account"]');
    await page.click('#sign-out');
    await waitFor(async () => await activeView(page) === 'view-login', 'the login view');
  }

  async function signIn(page) {
    await page.fill('#auth-email', 'ada@example.org');
    await page.fill('#auth-password', 'correct horse');
    await page.press('#auth-password', 'Enter');
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
  }

  const callCount = async (method, target) => (await web.calls(method, target)).length;

  test('the form\'s checks: each problem shows its text and nothing is sent', async () => {
    const page = await openMain();
    const rows = [
      // mode, name, email, password, confirm, text
      ['signin', '', '', 'correct horse', '', 'Email and password are required.'],
      ['signin', '', 'ada@example.org', '', '', 'Email and password are required.'],
      ['register', '', '   ', 'long enough', 'long enough', 'Email and password are required.'],
      ['register', '  ', 'ada@example.org', 'long enough', 'long enough', 'Name is required.'],
      ['register', 'Ada', 'ada@example.org', 'seven77', 'seven77', 'Password must be at least 8 characters.'],
      ['register', 'Ada', 'ada@example.org', 'long enough', 'long enougH', 'Passwords do not match.'],
    ];
    for (const [mode, name, email, password, confirm, text] of rows) {
      if (await page.getAttribute('#login-card', 'data-mode') !== mode) {
        await page.click('#auth-switch');
        await page.waitForTimeout(260);
      }
      assert.equal(await page.isVisible('#auth-error'), false, 'switching the mode hides the error line');
      if (mode === 'register') await page.fill('#auth-name', name);
      await page.fill('#auth-email', email);
      await page.fill('#auth-password', password);
      if (mode === 'register') await page.fill('#auth-confirm', confirm);
      await page.press(mode === 'register' ? '#auth-confirm' : '#auth-password', 'Enter');
      assert.equal(await page.textContent('#auth-error'), text, `${mode} ${JSON.stringify([name, email, password, confirm])}`);
      assert.equal(await page.isVisible('#auth-error'), true);
      await page.click('#auth-switch');
      await page.waitForTimeout(260);
      await page.click('#auth-switch');
      await page.waitForTimeout(260);
    }
    assert.equal(await page.textContent('#auth-submit .button-text'), 'Create account');
    assert.equal(await page.textContent('#auth-switch'), 'Sign in');
    assert.equal(await page.getAttribute('#auth-password', 'autocomplete'), 'new-password');
    await sleep(300);
    assert.equal(await callCount('POST', '/auth/register'), 0);
    assert.equal(await callCount('POST', '/auth/login'), 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('failed sign-ins: the service\'s words in the error line; the browser sign-in\'s failures also as friendly toasts', async () => {
    const page = await openMain();
    const errorLine = async () => (await page.isVisible('#auth-error') ? page.textContent('#auth-error') : null);
    const errorToasts = () => page.$$eval('.toast.error', (all) => all.map((t) => t.textContent));

    await web.request('fault POST /auth/login 401 {"error":"Invalid email or password"}');
    await page.fill('#auth-email', 'ada@example.org');
    await page.fill('#auth-password', 'not the right one');
    await page.press('#auth-password', 'Enter');
    await waitFor(async () => (await errorLine()) !== null, 'the error line');
    assert.equal(await errorLine(), 'Invalid email or password');
    assert.deepEqual([await page.isDisabled('#auth-submit'), await page.textContent('#auth-submit .button-text')],
      [false, 'Sign In']);
    assert.equal(await activeView(page), 'view-login');

    // The browser sign-in cannot start: the native text, the button back at once.
    await web.request('fault POST /auth/desktop/start 500 {"error":"down"}');
    await page.click('#google-button');
    await waitFor(async () => (await errorLine()) === 'Failed to start OAuth: {"error":"down"}', 'the start failure');
    assert.deepEqual([await page.isDisabled('#google-button'), await page.textContent('#google-button .button-text')],
      [false, 'Continue with Google']);
    assert.deepEqual(await errorToasts(), []);

    // The browser came back with a failure: its friendly text, or the general one for none.
    for (const [payload, text] of [['Token exchange failed: HTTP status client error (400 Bad Request)',
      'Sign-in failed — please try again'], ['', 'Google sign-in failed']]) {
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((toast) => toast.remove()));
      await page.waitForTimeout(260);
      await page.click('#google-button');
      await waitFor(async () => (await page.textContent('#google-button .button-text')) === 'Waiting for browser...',
        'the browser sign-in');
      await host.request(`emit auth-error ${JSON.stringify(payload)}`);
      await waitFor(async () => (await errorLine()) === text, text);
      assert.deepEqual(await errorToasts(), [text]);
      assert.deepEqual([await page.isDisabled('#google-button'), await page.textContent('#google-button .button-text')],
        [false, 'Continue with Google']);
      assert.equal(await activeView(page), 'view-login');
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('renewal: 1 s before a token that is nearly out, a minute before expiry, 10 min when unreadable', async () => {
    const page = await openMain({ clock: true });
    const now = PAUSED / 1000;
    const rows = [
      [jwt(now + 30), 1000],
      [jwt(now + 60), 1000],
      [jwt(now + 600), 540000],
      [jwt(now + 3600 * 24 * 365), 2147483647],
      ['not-a-jwt', 600000],
      [`x.${base64url({ sub: 'no expiry' })}.y`, 600000],
      [`x.${base64url({ exp: 'soon' })}.y`, 600000],
      ['x.!!!.y', 600000],
    ];
    const computed = await page.evaluate((tokens) => tokens.map((t) => window.__quilloPageTest.tokenRefreshDelay(t, Date.now())),
      rows.map(([token]) => token));
    assert.deepEqual(computed, rows.map(([, delay]) => delay));

    await web.request(`script POST /auth/login 200 ${SIGN_IN(jwt(now + 30))}`);
    await web.request(`script POST /auth/refresh 200 ${JSON.stringify({ accessToken: jwt(now + 600) })}`);
    await signIn(page);
    const refreshes = () => callCount('POST', '/auth/refresh');
    const advance = async (ms, expected) => {
      await page.clock.runFor(ms);
      await waitFor(async () => await refreshes() >= expected, `renewal ${expected}`);
      await sleep(200);
      assert.equal(await refreshes(), expected);
    };
    await advance(999, 0);
    await advance(1, 1);
    assert.deepEqual(await web.calls('POST', '/auth/refresh'), ['{"refreshToken":"page-refresh-token"}']);
    await web.request('script POST /auth/refresh 200 {"accessToken":"not-a-jwt"}');
    await advance(538999, 1);
    await advance(1, 2);
    await advance(599999, 2);
    await advance(1, 3);

    // Two renewals at once share one call and its result.
    const fresh = jwt(now + 7200);
    await web.request(`late 400 POST /auth/refresh 200 ${JSON.stringify({ accessToken: fresh })}`);
    const both = await page.evaluate(() => Promise.all([window.__quilloPageTest.refreshAccessToken(),
      window.__quilloPageTest.refreshAccessToken()]));
    assert.deepEqual(both, [true, true]);
    assert.equal(await refreshes(), 4);
    assert.equal(await page.evaluate(() => window.__quilloPageTest.state.accessToken), fresh);

    // A refresh token the service no longer takes (the native side answers nothing) signs out.
    await web.request('script POST /auth/refresh 401 {}');
    await host.request('emit jwt-expired null');
    await waitFor(async () => await activeView(page) === 'view-login', 'the login view');
    const toast = page.locator('.toast.error', { hasText: 'Session expired. Please sign in again.' });
    await toast.waitFor();
    await page.clock.runFor(7999);
    assert.equal(await toast.count(), 1);
    await page.clock.runFor(201);
    assert.equal(await toast.count(), 0);
    assert.equal(await page.evaluate(() => window.__QUILLO__.invoke('load_refresh_token')), null);
    await web.request(`script POST /auth/refresh 200 ${JSON.stringify({ accessToken: LONG_TOKEN })}`);
    await web.request(`script POST /auth/login 200 ${SIGN_IN(LONG_TOKEN)}`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('profile poll: failures back off to 300-305 s, a success brings 60 s back, a 401 renews', async () => {
    const page = await openMain({ clock: true });
    await signIn(page);
    const polling = () => page.evaluate(() => window.__quilloPageTest.profilePolling());
    assert.equal((await polling()).delay, 60000);
    const profiles = () => callCount('GET', '/me');
    // One poll: nothing before its delay; then the clock reaches it, the double answers, and the
    // next delay is read.
    const poll = async (wait) => {
      const before = await profiles();
      const done = (await polling()).done;
      await page.clock.runFor(wait - 1);
      await sleep(150);
      assert.equal(await profiles(), before, 'no poll before its delay');
      await page.clock.runFor(1);
      await waitFor(async () => (await polling()).done > done, 'the poll');
      assert.equal(await profiles(), before + 1);
      return (await polling()).delay;
    };
    for (let i = 0; i < 5; i++) await web.request('fault GET /me 500 {"error":"busy"}');
    const seen = [];
    let delay = 60000;
    for (let i = 0; i < 5; i++) {
      delay = await poll(delay);
      seen.push(delay);
    }
    const within = (value, low, high) => value >= low && value <= high;
    assert.ok(within(seen[0], 120000, 125000), `first ${seen[0]}`);
    assert.ok(within(seen[1], 240000, 255000), `second ${seen[1]}`);
    for (const later of seen.slice(2)) assert.ok(within(later, 300000, 305000), `later ${later}`);
    assert.equal(await poll(delay), 60000);

    const refreshesBefore = await callCount('POST', '/auth/refresh');
    await web.request('fault GET /me 401 {"error":"expired"}');
    await page.clock.runFor(60000);
    await waitFor(async () => await callCount('POST', '/auth/refresh') === refreshesBefore + 1, 'the renewal');
    assert.equal((await polling()).delay, 60000);
    // The renewal reloads the profile; that request is over before the next is scripted.
    await sleep(800);

    // An answer still on its way when the user signs out is dropped.
    await web.request(`late 1200 GET /me 200 ${JSON.stringify({ id: 'page-user', email: 'late@example.org',
      name: 'Late Answer', createdAt: '2026-01-05T09:30:00Z' })}`);
    const before = await profiles();
    const pending = page.evaluate(() => window.__quilloPageTest.pollProfile());
    await waitFor(async () => await profiles() > before, 'the slow poll');
    await signOut(page);
    await pending;
    await sleep(300);
    assert.equal(await activeView(page), 'view-login');
    assert.equal(await page.evaluate(() => window.__quilloPageTest.state.profile), null);
    assert.equal(await page.textContent('#account-name'), '--');
    assert.deepEqual(await page.$$eval('.avatar', (all) => all.map((a) => a.textContent.trim())), ['?', '?', '?', '?', '?']);
    await page.context().close();
  });

  test('tiles and greeting: the formulas, the live weekly words, the greeting by hour, one referral load per sign-in', async () => {
    const page = await openMain({ clock: true });
    const rows = [
      [{ words_this_week: 1234, audio_minutes_this_week: 10 }, { wpm: '123' }],
      [{ words_this_week: 1234, audio_minutes_this_week: 0 }, { wpm: '--' }],
      [{ words_this_week: 1234 }, { wpm: '--' }],
      [{ audio_minutes_this_week: 10 }, { wpm: '0', weekly: '0' }],
      [{ words_this_month: 4000, audio_minutes_this_month: 20 }, { saved: '1.3h' }],
      [{ words_this_month: 1000, audio_minutes_this_month: 30 }, { saved: '0m' }],
      [{ words_this_month: 2000 }, { saved: '50m' }],
      [{ words_this_month: 2400 }, { saved: '1.0h' }],
      [{ words_this_week: 150, words_last_week: 100 }, { trend: { direction: 'up', text: '↑50%' } }],
      [{ words_this_week: 50, words_last_week: 100 }, { trend: { direction: 'down', text: '↓50%' } }],
      [{ words_this_week: 100, words_last_week: 100 }, { trend: null }],
      [{ words_this_week: 150, words_last_week: 0 }, { trend: null }],
      [{ total_words: 1234567 }, { total: '1,234,567' }],
      [null, { wpm: '--', total: '0', saved: '0m', weekly: '0', trend: null }],
    ];
    const tiles = await page.evaluate((all) => all.map((stats) => window.__quilloPageTest.statsTiles(stats, 0)),
      rows.map(([stats]) => stats));
    rows.forEach(([stats, expected], i) => {
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(tiles[i][key], value, `${JSON.stringify(stats)} ${key}`);
    });

    // Before any figures: "--", "0", "0m", "0" and no trend.
    const shownTiles = () => page.$$eval('.stat-tile', (all) => all.map((t) => t.querySelector('.tile-value').textContent));
    assert.deepEqual(await shownTiles(), ['--', '0', '0m', '0']);
    await signIn(page);
    // The double's figures: 1,320 words over 41.5 minutes this week, 980 last week.
    await waitFor(async () => (await shownTiles())[1] === '12,840', 'the fetched figures');
    assert.deepEqual(await shownTiles(), ['32', '12,840', '0m', '1,320↑35%']);
    await host.request('emit transcript-final "three more words"');
    await host.request('emit transcript-final {"type":"punctuation","text":"."}');
    await host.request('emit transcript-final {"text":"and two"}');
    await waitFor(async () => (await shownTiles())[3].startsWith('1,325'), 'the live words');
    // The service's count shows at once; the figures it asks for again come later.
    await web.request(`late 1500 GET /usage/stats 200 ${JSON.stringify({ total_words: 12840, words_this_week: 1320,
      words_last_week: 980, audio_minutes_this_week: 41.5, words_this_month: 4210, audio_minutes_this_month: 133 })}`);
    await host.request('emit usage-updated 2000');
    await waitFor(async () => (await shownTiles())[3].startsWith('2,005'), 'the service\'s count');
    await waitFor(async () => (await shownTiles())[3].startsWith('1,325'), 'the figures asked again');
    await host.request('emit dictation-state "idle"');
    await waitFor(async () => (await shownTiles())[3].startsWith('1,320'), 'the figures again');

    // The greeting by hour (the page's time zone is UTC), with the first word of the name.
    const greetings = [];
    for (const [time, text] of [['11:59', 'Good morning, Ada'], ['12:00', 'Good afternoon, Ada'],
      ['17:59', 'Good afternoon, Ada'], ['18:00', 'Good evening, Ada']]) {
      await page.clock.pauseAt(Date.parse(`2030-01-01T${time}:00Z`));
      await page.evaluate(() => window.__quilloPageTest.showView('activity'));
      greetings.push([await page.textContent('#activity-greeting'), text]);
    }
    for (const [shown, text] of greetings) assert.equal(shown, text);

    // The referral card loads once per sign-in, however often the view opens.
    await page.evaluate(() => window.__quilloPageTest.showView('account'));
    await waitFor(async () => await page.inputValue('#referral-url') === 'https://quillo.example/r/dev-user', 'the referral');
    await page.evaluate(() => { window.__quilloPageTest.showView('settings'); window.__quilloPageTest.showView('account'); });
    await sleep(300);
    assert.equal(await callCount('GET', '/referrals'), 1);
    assert.deepEqual(await page.$$eval('.referral-figures .figure-value', (all) => all.map((f) => f.textContent)), ['2', '1', '$12']);
    assert.equal(await page.textContent('#member-since'), 'Jan 2026');
    await signOut(page);
    assert.equal(await page.inputValue('#referral-url'), 'https://quillo.app/r/you');
    assert.deepEqual(await shownTiles(), ['--', '0', '0m', '0']);
    await page.clock.runFor(300);
    await signIn(page);
    await page.evaluate(() => window.__quilloPageTest.showView('account'));
    await waitFor(async () => await callCount('GET', '/referrals') === 2, 'the second sign-in\'s referral');
    await signOut(page);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a dictation\'s live words stay on the weekly tile from "idle" until its dictation-complete', async () => {
    const page = await openMain();
    await signIn(page);
    const weekly = () => page.textContent('#tile-weekly-words');
    await waitFor(async () => await weekly() === '1,320', 'the fetched figures');
    // Events reach the page in order: a notice after the others marks their end.
    const settle = async (text) => {
      await host.request(`emit dictation-notice ${JSON.stringify(text)}`);
      await page.locator('.toast', { hasText: text }).waitFor();
    };
    for (const [event, payload] of [['dictation-state', 'recording'], ['transcript-final', 'three more words'],
      ['dictation-state', 'processing'], ['dictation-state', 'idle']]) {
      await host.request(`emit ${event} ${JSON.stringify(payload)}`);
    }
    await settle('after idle');
    assert.equal(await weekly(), '1,323');
    await host.request(`emit dictation-complete ${JSON.stringify({ text: 'Three more words.', wordCount: 3, duration: 2 })}`);
    await settle('after the end');
    assert.equal(await weekly(), '1,320');
    await signOut(page);
    await page.context().close();
  });

  test('the support link opens the service\'s ticket address, else the site\'s support page; showing again renews', async () => {
    const page = await openMain();
    await signIn(page);
    await page.evaluate(() => window.__quilloPageTest.showView('account'));
    const openedUrls = async () => (await host.records()).filter((line) => line.startsWith('open_url '));
    const rows = [
      ['200 {"supportUrl":"https://quillo.app/account/support/t-1"}', 'https://quillo.app/account/support/t-1'],
      ['200 {"supportUrl":"javascript:alert(1)"}', 'https://quillo.app/account/support/new'],
      ['200 {"supportUrl":""}', 'https://quillo.app/account/support/new'],
      ['200 {"supportUrl":7}', 'https://quillo.app/account/support/new'],
      ['500 {"error":"down"}', 'https://quillo.app/account/support/new'],
    ];
    for (const [answer, address] of rows) {
      const before = (await openedUrls()).length;
      await web.request(`fault POST /tickets/device-link ${answer}`);
      await page.click('#contact-support');
      await waitFor(async () => (await openedUrls()).length > before, `the address opened for ${answer}`);
      assert.equal((await openedUrls()).at(-1), `open_url ${address}`, answer);
      await page.waitForTimeout(260);
    }
    assert.deepEqual((await web.calls('POST', '/tickets/device-link')).map((body) => JSON.parse(body).refreshToken),
      Array(rows.length).fill('page-refresh-token'));

    // The window showing again renews the token and polls the profile at once.
    const [refreshes, profiles] = [await callCount('POST', '/auth/refresh'), await callCount('GET', '/me')];
    await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
    await waitFor(async () => await callCount('POST', '/auth/refresh') === refreshes + 1, 'the renewal');
    await waitFor(async () => await callCount('GET', '/me') >= profiles + 1, 'the profile poll');
    await signOut(page);
    await page.context().close();
  });

  test('the settings view asks for the profile itself: wrapped or whole; a 401 renews and asks once more, a refused renewal signs out', async () => {
    const asked = [];
    const page = await openMain({ watch: (p) => p.on('response', (response) => {
      if (new URL(response.url()).pathname === '/me' && response.request().method() === 'GET') asked.push(response.status());
    }) });
    await signIn(page);
    const openSettings = () => page.evaluate(() => {
      window.__quilloPageTest.showView('activity');
      window.__quilloPageTest.showView('settings');
    });
    const profile = (name) => ({ id: 'page-user', email: 'ada@example.org', name, createdAt: '2026-01-05T09:30:00Z' });

    await web.request(`fault GET /me 200 ${JSON.stringify({ user: profile('Ada Wrapped') })}`);
    await openSettings();
    await waitFor(async () => await page.textContent('#account-name') === 'Ada Wrapped', 'the profile under "user"');
    await web.request(`fault GET /me 200 ${JSON.stringify(profile('Ada Whole'))}`);
    await openSettings();
    await waitFor(async () => await page.textContent('#account-name') === 'Ada Whole', 'the whole answer');
    assert.deepEqual(asked, [200, 200]);

    const refreshes = await callCount('POST', '/auth/refresh');
    await web.request('fault GET /me 401 {"error":"expired"}');
    await openSettings();
    await waitFor(() => asked.length === 4, 'the second request after the renewal');
    assert.deepEqual(asked.slice(2), [401, 200]);
    assert.equal(await callCount('POST', '/auth/refresh'), refreshes + 1);
    await waitFor(async () => await page.textContent('#account-name') === 'Ada Lovelace', 'the profile after the renewal');
    assert.equal(await activeView(page), 'view-settings');

    // The service takes the refresh token no more: the renewal signs out.
    await web.request('fault GET /me 401 {"error":"expired"}');
    await web.request('fault POST /auth/refresh 401 {"error":"revoked"}');
    await openSettings();
    await waitFor(async () => await activeView(page) === 'view-login', 'the login view');
    assert.equal(await page.evaluate(() => window.__QUILLO__.invoke('load_refresh_token')), null);
    assert.equal(await page.evaluate(() => window.__quilloPageTest.state.profile), null);
    assert.equal(asked.length, 5);
    // The browser itself writes each refused request to the console; nothing else may be there.
    assert.deepEqual(page.problems.filter((p) => !/status of 401 \(Unauthorized\)$/.test(p)), []);
    await page.context().close();
  });

  test('the site\'s pages: password reset from the login view, referral details; "Copy Link" copies the address', async () => {
    const page = await openMain();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(host.address).origin });
    const openedUrls = async () => (await host.records()).filter((line) => line.startsWith('open_url '));
    const before = (await openedUrls()).length;
    await page.click('#forgot-password');
    await waitFor(async () => (await openedUrls()).length > before, 'the reset page');
    await signIn(page);
    await page.evaluate(() => window.__quilloPageTest.showView('account'));
    await waitFor(async () => await page.inputValue('#referral-url') === 'https://quillo.example/r/dev-user', 'the referral');
    await page.click('#referral-details');
    await waitFor(async () => (await openedUrls()).length > before + 1, 'the referral page');
    assert.deepEqual((await openedUrls()).slice(before), ['open_url https://quillo.app/auth/reset-password',
      'open_url https://quillo.app/account/referrals']);
    await page.click('#referral-copy');
    await page.locator('.toast.success', { hasText: 'Referral link copied to clipboard' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://quillo.example/r/dev-user');
    await signOut(page);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('an avatar value that is no web address shows the initial, loads nothing and runs nothing', async () => {
    const requests = [];
    const page = await openMain({ watch: (p) => p.on('request', (r) => requests.push(r.url())) });
    const dialogs = [];
    page.on('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
    const pictures = await page.evaluate(() => ['/avatars/ada.png', 'https://cdn.example/a b".png', 'http://x.example/a\\b',
      'javascript:alert(1)', 'data:image/svg+xml,<svg onload=alert(1)>', 'x") ; background:url(//evil', 'httpx://a', '']
      .map((url) => window.__quilloPageTest.avatarBackground(url)));
    assert.deepEqual(pictures, ['url("https://quillo.app/avatars/ada.png")', 'url("https://cdn.example/a%20b%22.png")',
      'url("http://x.example/a/b")', null, null, null, null, null]);

    const seenBefore = requests.length;
    for (const avatarUrl of ['javascript:alert(1)', 'data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+',
      'x") ; background:url(//evil']) {
      await page.evaluate((url) => window.__quilloPageTest.applyFetchedProfile({ name: 'ada', email: 'ada@example.org',
        avatarUrl: url, createdAt: '2026-01-05T09:30:00Z' }), avatarUrl);
      const avatars = await page.$$eval('.avatar', (all) => all.map((a) => [a.style.backgroundImage,
        getComputedStyle(a).backgroundImage, a.textContent.trim()]));
      assert.deepEqual(avatars, Array(5).fill(['', 'none', 'A']), avatarUrl);
    }
    // A name that looks like markup stays text.
    await page.evaluate(() => window.__quilloPageTest.applyFetchedProfile({ name: '<img src=x onerror=alert(1)>' }));
    assert.equal(await page.textContent('#account-name'), '<img src=x onerror=alert(1)>');
    assert.equal(await page.$$eval('#view-account img', (all) => all.filter((i) => i.getAttribute('src') === 'x').length), 0);
    await sleep(500);
    const allowed = [new URL(host.address).origin, web.url];
    assert.deepEqual(requests.slice(seenBefore).filter((url) => !allowed.some((origin) => url.startsWith(origin))), []);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
    await page.context().close();
  });

  test('screenshots of the login view in both modes and the account view show their labels', async () => {
    const page = await openMain();
    const shoot = async (name) => {
      const file = path.join(screenshots, `${name}.png`);
      await page.screenshot({ path: file, animations: 'disabled' });
      // Sparse-text reading on one thread: the page's blocks of text, in a few seconds.
      return execFileSync('tesseract', [file, '-', '--psm', '11'], { encoding: 'utf8', timeout: 60000,
        env: { ...process.env, OMP_THREAD_LIMIT: '1' }, stdio: ['ignore', 'pipe', 'ignore'] }).replace(/\s+/g, ' ');
    };
    const expectLabels = (text, labels, name) => {
      for (const label of labels) assert.ok(text.includes(label), `${name}: "${label}" in ${text}`);
    };
    // The main button's white label on the accent is left to the DOM checks of the form's test.
    expectLabels(await shoot('login-sign-in'), ['Speak freely.', 'Continue with Google', 'Email', 'Password',
      'Forgot password?', "Don't have an account? Create one"], 'sign-in');
    await page.click('#auth-switch');
    expectLabels(await shoot('login-register'), ['Name', 'Confirm Password', 'Already have an account? Sign in'],
      'register');
    await page.click('#auth-switch');
    await page.waitForTimeout(260);
    await signIn(page);
    await page.click('#view-activity .tab[data-view="account"]');
    await waitFor(async () => await page.inputValue('#referral-url') !== 'https://quillo.app/r/you', 'the referral');
    expectLabels(await shoot('account'), ['Profile', 'Ada Lovelace', 'Member Since', 'Referrals', 'Copy Link', 'Sign Out'],
      'account');
    await page.evaluate(() => window.__quilloPageTest.showView('activity'));
    expectLabels(await shoot('activity-summary'), ['weekly words', 'total words', '12,840'], 'activity');
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
    await signOut(page);
    await page.context().close();
  });

  test('the referral figures are the service\'s numbers as they are: 1234 shows "1234", not "1,234"', async () => {
    await web.request(`fault GET /referrals 200 ${JSON.stringify({ url: 'https://quillo.example/r/dev-user',
      referredCount: 1234, monthsEarned: 1.23456, valueSaved: 1234.5 })}`);
    const page = await openMain();
    await signIn(page);
    await page.click('#view-activity .tab[data-view="account"]');
    const figures = () => page.$$eval('.referral-figures .figure-value', (all) => all.map((f) => f.textContent));
    await waitFor(async () => (await figures())[0] !== '0', 'the referral figures');
    assert.deepEqual(await figures(), ['1234', '1.23456', '$1234.5']);
    // The words tiles alone take the user's number format.
    assert.equal(await page.textContent('#tile-total-words'), '12,840');
    await signOut(page);
    await page.context().close();
  });
});
