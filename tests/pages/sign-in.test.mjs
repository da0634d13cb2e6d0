// Signing in and out through build/quillovoice against the web double, as a user does: the e-mail
// form, the browser sign-in completed by a second start with the callback link, sign-out with and
// without the service, and what the next start finds.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  binaryDir, launchBrowser, makeHome, openPage, programEnv, programPath, sleep, startProgram, startWebHost, waitFor,
} from './support.mjs';

const activeView = (page) => page.evaluate(() => document.querySelector('.view.active').id);

// The lines the browser stand-in wrote, once the last one is whole: the shell creates the file
// before printf writes into it.
function linesOf(file, what) {
  return waitFor(() => {
    const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    return text.endsWith('\n') && text;
  }, what);
}

describe('build/quillovoice: sign-in and sign-out against the web double', () => {
  let web;
  let home;
  let env;
  let run;
  let browser;
  let opened;

  before(async () => {
    web = await startWebHost();
    home = makeHome();
    // The system's browser is a stand-in that writes down the address it is asked to open.
    const bin = path.join(home.root, 'bin');
    opened = path.join(home.root, 'opened');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    env = { QUILLOVOICE_API_URL: web.url, PATH: `${bin}:${process.env.PATH}` };
    run = await startProgram(programPath, home, env);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await run?.stop();
    await web?.stop();
  });

  async function openMain(prepare) {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const page = await openPage(context, run.address, prepare);
    await waitFor(async () => (await page.evaluate(() => document.querySelector('.version-text').textContent)) === 'v1.0.31',
      'the start-up');
    return page;
  }

  // A second start of the program with these arguments, run to its end.
  function secondStart(args) {
    return new Promise((resolve, reject) => {
      const child = spawn(programPath, args, { env: { ...programEnv(home), ...env }, stdio: 'ignore' });
      child.on('error', reject);
      child.on('exit', (code) => resolve(code));
    });
  }

  test('the login view\'s waveform moves while its window has the focus and stands still while another window has it', async () => {
    const page = await openMain();
    assert.equal(await activeView(page), 'view-login');
    // The browser's real window focus, as a desktop gives it, instead of every page counted focused.
    await (await page.context().newCDPSession(page)).send('Emulation.setFocusEmulationEnabled', { enabled: false });
    const height = () => page.evaluate(() => getComputedStyle(document.querySelector('.login-wave span:nth-child(4)')).transform);
    const moves = async (what) => {
      const seen = new Set();
      await waitFor(async () => seen.add(await height()).size >= 3, what);
    };
    await moves('the wave moving');

    const other = await page.context().newPage();
    await other.bringToFront();
    await waitFor(() => page.evaluate(() => !document.hasFocus()), 'the focus in the other window');
    // Still over more than one swell of the wave (1.2 s).
    const still = await height();
    for (let i = 0; i < 15; i++) {
      await sleep(100);
      assert.equal(await height(), still, `after ${(i + 1) * 100} ms`);
    }

    await page.bringToFront();
    await moves('the wave moving again');
    await other.close();
    await page.context().close();
  });

  test('e-mail sign-in reaches the activity and account views; sign-out calls /auth/logout once and clears the session', async () => {
    const page = await openMain();
    assert.equal(await activeView(page), 'view-login');
    await page.fill('#auth-email', 'ada@example.org');
    await page.fill('#auth-password', 'correct horse');
    await page.click('#auth-submit');
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
    assert.match(await page.textContent('#activity-greeting'), /^Good (morning|afternoon|evening), Ada$/);
    await waitFor(async () => await page.textContent('#tile-total-words') === '12,840', 'the figures');
    assert.deepEqual(await page.$$eval('.stat-tile .tile-value', (all) => all.map((t) => t.textContent)),
      ['32', '12,840', '0m', '1,320↑35%']);
    assert.equal(JSON.parse((await web.calls('POST', '/auth/login'))[0]).email, 'ada@example.org');

    await page.click('#view-activity .avatar');
    assert.equal(await activeView(page), 'view-account');
    assert.equal(await page.textContent('#account-name'), 'Ada Lovelace');
    assert.equal(await page.textContent('#account-email'), 'ada@example.org');
    assert.equal(await page.textContent('#view-account .top-bar .avatar'), 'A');

    // The support link: the service's ticket address, opened in the system's browser.
    fs.rmSync(opened, { force: true });
    await page.click('#contact-support');
    assert.equal(await linesOf(opened, 'the support page'), 'https://quillo.app/account/support/new?ticket=dev-ticket\n');
    assert.deepEqual(await web.calls('POST', '/tickets/device-link'), ['{"refreshToken":"page-refresh-token"}']);

    await page.click('#sign-out');
    await page.locator('.toast', { hasText: "You've been signed out successfully" }).waitFor();
    assert.equal(await activeView(page), 'view-login');
    await waitFor(async () => (await web.calls('POST', '/auth/logout')).length === 1, 'the logout request');
    await sleep(300);
    assert.deepEqual(await web.calls('POST', '/auth/logout'), ['{"refreshToken":"page-refresh-token"}']);
    assert.equal(await page.evaluate(() => window.__QUILLO__.invoke('load_refresh_token')), null);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
    await page.context().close();

    // The next start finds no session.
    await run.stop();
    run = await startProgram(programPath, home, env);
    const next = await openMain();
    await sleep(300);
    assert.equal(await activeView(next), 'view-login');
    assert.equal(await web.calls('POST', '/auth/refresh').then((calls) => calls.length), 0);
    await next.context().close();
  });

  test('browser sign-in: the browser opens, a second start with the callback link signs in', async () => {
    fs.rmSync(opened, { force: true });
    const page = await openMain();
    await page.click('#google-button');
    assert.equal(await page.textContent('#google-button .button-text'), 'Waiting for browser...');
    assert.equal(await page.isDisabled('#google-button'), true);
    assert.equal(await linesOf(opened, 'the browser'), 'https://quillo.app/auth/desktop?state=page-state\n');

    assert.equal(await secondStart(['quillovoice://auth/callback?code=page-code&state=page-state']), 0);
    await waitFor(async () => await activeView(page) === 'view-activity', 'the signed-in view');
    assert.deepEqual(await web.calls('POST', '/auth/desktop/exchange'), ['{"code":"page-code"}']);
    assert.equal(await page.isDisabled('#google-button'), false);
    assert.equal(await page.textContent('#google-button .button-text'), 'Continue with Google');
    assert.match(await page.textContent('#activity-greeting'), /, Ada$/);
    await page.click('#view-activity .tab[data-view="account"]');
    await page.click('#sign-out');
    await page.locator('.toast', { hasText: "You've been signed out successfully" }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a browser that never comes back frees the button after 120 s', async () => {
    fs.rmSync(opened, { force: true });
    const page = await openMain((p) => p.clock.install());
    await page.clock.pauseAt(Date.now() + 60000);
    await page.click('#google-button');
    await linesOf(opened, 'the browser');
    await page.clock.runFor(119999);
    assert.equal(await page.isDisabled('#google-button'), true);
    await page.clock.runFor(1);
    assert.equal(await page.isDisabled('#google-button'), false);
    assert.equal(await page.textContent('#google-button .button-text'), 'Continue with Google');
    assert.equal(await page.isVisible('#auth-error'), false);
    await page.context().close();
  });

  test('a session outlives the program: the next start renews the stored token and opens the activity view', async () => {
    let page = await openMain();
    await page.fill('#auth-email', 'ada@example.org');
    await page.fill('#auth-password', 'correct horse');
    await page.press('#auth-password', 'Enter');
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
    await page.context().close();
    await run.stop();

    await web.request('clear');
    run = await startProgram(programPath, home, env);
    page = await openMain();
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view after the start');
    assert.deepEqual(await web.calls('POST', '/auth/refresh'), ['{"refreshToken":"page-refresh-token"}']);
    await waitFor(async () => await page.textContent('#account-name') === 'Ada Lovelace', 'the profile');
    await page.click('#view-activity .tab[data-view="account"]');
    await page.click('#sign-out');
    await page.locator('.toast', { hasText: "You've been signed out successfully" }).waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('sign-out while the web service is gone still clears the session and says so', async () => {
    const page = await openMain();
    await page.fill('#auth-email', 'ada@example.org');
    await page.fill('#auth-password', 'correct horse');
    await page.press('#auth-password', 'Enter');
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
    await web.stop();
    await page.click('#view-activity .tab[data-view="account"]');
    await waitFor(async () => await activeView(page) === 'view-account', 'the account view');
    await page.click('#sign-out');
    await page.locator('.toast', { hasText: "You've been signed out successfully" }).waitFor();
    assert.equal(await activeView(page), 'view-login');
    assert.equal(await page.evaluate(() => window.__QUILLO__.invoke('load_refresh_token')), null);
    assert.deepEqual(await page.$$eval('.avatar', (all) => all.map((a) => a.textContent.trim())), ['?', '?', '?', '?', '?']);
    await page.context().close();
  });
});

// As a user runs it: build/dev-services, and build/quillovoice started with its web address. The
// page's own calls (its profile on the settings view, sign-out and the support link) cross to
// another origin, which the browser allows only with the service's CORS answers.
describe('build/quillovoice against build/dev-services', () => {
  let services;
  let run;
  let browser;
  let opened;
  let home;
  let env;

  before(async () => {
    services = spawn(path.join(binaryDir, 'dev-services'), ['--scripted'], { stdio: ['ignore', 'pipe', 'inherit'] });
    let printed = '';
    services.stdout.on('data', (chunk) => { printed += chunk; });
    const url = await waitFor(() => /^web service:\s+(\S+)/m.exec(printed)?.[1], 'the web service\'s address');
    home = makeHome();
    const bin = path.join(home.root, 'bin');
    opened = path.join(home.root, 'opened');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    env = { QUILLOVOICE_API_URL: url, PATH: `${bin}:${process.env.PATH}` };
    run = await startProgram(programPath, home, env);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await run?.stop();
    if (services && services.exitCode === null) {
      const ended = new Promise((resolve) => services.on('exit', resolve));
      services.kill('SIGTERM');
      await ended;
    }
  });

  test('sign-in, the profile, the support link and sign-out, each answer reaching the page', async () => {
    const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
    const answered = [];
    const failed = [];
    const page = await openPage(context, run.address, (p) => {
      p.on('requestfinished', async (request) => {
        const response = await request.response();
        answered.push(`${request.method()} ${new URL(request.url()).pathname} ${response?.status()}`);
      });
      p.on('requestfailed', (request) => failed.push(`${request.method()} ${request.url()} ${request.failure()?.errorText}`));
    });
    await waitFor(async () => (await page.evaluate(() => document.querySelector('.version-text').textContent)) === 'v1.0.31',
      'the start-up');
    await page.fill('#auth-email', 'dev@example.org');
    await page.fill('#auth-password', 'any password');
    await page.press('#auth-password', 'Enter');
    await waitFor(async () => await activeView(page) === 'view-activity', 'the activity view');
    assert.match(await page.textContent('#activity-greeting'), /, Dev$/);

    // The settings view asks the service for the profile itself.
    await page.click('#view-activity .tab[data-view="settings"]');
    await waitFor(() => answered.includes('GET /me 200'), `the page's own profile request: ${answered.join(', ')} / ${failed.join(', ')} / ${page.problems.join(', ')}`);
    await page.click('#view-settings .tab[data-view="account"]');
    assert.equal(await page.textContent('#account-name'), 'Dev User');
    assert.equal(await page.textContent('#account-email'), 'dev@example.org');

    await page.click('#contact-support');
    assert.equal(await linesOf(opened, 'the support page'), 'https://quillo.app/account/support/new?ticket=dev-ticket\n');
    // The page's record of an answer arrives after the answer itself.
    await waitFor(() => answered.includes('POST /tickets/device-link 200'), `the device-link answer: ${answered.join(', ')}`);

    await page.click('#sign-out');
    await page.locator('.toast', { hasText: "You've been signed out successfully" }).waitFor();
    await waitFor(() => answered.includes('POST /auth/logout 204'), 'the sign-out request');
    assert.equal(await activeView(page), 'view-login');
    assert.equal(await page.evaluate(() => window.__QUILLO__.invoke('load_refresh_token')), null);
    assert.deepEqual(failed, []);
    assert.deepEqual(page.problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
    await context.close();
  });

  test('after a restart the greeting still names the user', async () => {
    const openMain = async () => {
      const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
      const page = await openPage(context, run.address);
      await waitFor(async () => (await page.evaluate(() => document.querySelector('.version-text').textContent)) === 'v1.0.31',
        'the start-up');
      return page;
    };
    const first = await openMain();
    await first.fill('#auth-email', 'dev@example.org');
    await first.fill('#auth-password', 'any password');
    await first.press('#auth-password', 'Enter');
    await waitFor(async () => await activeView(first) === 'view-activity', 'the activity view');
    assert.match(await first.textContent('#activity-greeting'), /, Dev$/);
    await first.context().close();

    await run.stop();
    run = await startProgram(programPath, home, env);
    const page = await openMain();
    await waitFor(async () => await activeView(page) === 'view-activity', 'the signed-in view after the restart');
    await waitFor(async () => /, Dev$/.test(await page.textContent('#activity-greeting')),
      'the greeting with the user\'s name');
    assert.equal(await page.textContent('#account-name'), 'Dev User');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});
