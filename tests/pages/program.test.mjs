// The program itself, without a display: its pages, their bridge and its refusals, its address file.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';
import {
  bridgeHandshake, launchBrowser, openPage, programPath, rawRequest, sourceDir, startProgram, waitFor,
} from './support.mjs';

describe('build/quillovoice serving its pages', () => {
  let run;
  let lastRunToken;
  let browser;

  before(async () => {
    // A run that has ended leaves a token behind that the next run must refuse.
    const earlier = await startProgram(programPath);
    lastRunToken = earlier.token;
    await earlier.stop();
    run = await startProgram(programPath);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await run?.stop();
  });

  test('both pages load clean: the version on every version text, only the login view active', async () => {
    const context = await browser.newContext();
    const main = await openPage(context, run.address);
    await waitFor(() => main.evaluate(() => {
      const texts = [...document.querySelectorAll('.version-text')];
      return texts.length > 0 && texts.every((t) => t.textContent === 'v1.0.31');
    }), 'the version text');
    const active = await main.evaluate(() => [...document.querySelectorAll('.view.active')].map((v) => v.id));
    assert.deepEqual(active, ['view-login']);
    // The token has left the address bar.
    assert.equal(await main.evaluate(() => window.location.hash), '');

    const rejection = await main.evaluate(() => window.__QUILLO__.invoke('no_such').then(
      () => 'resolved', (error) => error));
    assert.equal(rejection, 'Command no_such not found');

    const bar = await openPage(context, run.pageAddress('quillo-bar.html'));
    await bar.waitForLoadState('load');
    const version = await bar.evaluate(() => window.__QUILLO__.invoke('get_version'));
    assert.equal(version, '1.0.31');
    await main.waitForTimeout(300);
    for (const page of [main, bar]) {
      assert.deepEqual(page.problems, []);
      assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
    }
    await context.close();
  });

  test('the bridge refuses every connection but one with this run\'s token from the served origin', async () => {
    const good = { token: run.token, origin: run.origin };
    assert.equal((await bridgeHandshake(run.port, good)).status, 101);
    const refused = {
      'a wrong token': { ...good, token: 'f'.repeat(run.token.length) },
      'no token': { origin: run.origin },
      'an empty token': { ...good, token: '' },
      'the last run\'s token': { ...good, token: lastRunToken },
      'Origin "null"': { ...good, origin: 'null' },
      'no Origin': { token: run.token },
      'an Origin on another port': { ...good, origin: `http://127.0.0.1:${run.port + 1}` },
      'an Origin named localhost': { ...good, origin: `http://localhost:${run.port}` },
      'Host "localhost:<port>"': { ...good, host: `localhost:${run.port}` },
    };
    for (const [name, handshake] of Object.entries(refused)) {
      assert.equal((await bridgeHandshake(run.port, handshake)).status, 403, name);
    }
  });

  test('paths that could leave the pages\' folder are not found', async () => {
    const escapes = [
      '/../CMakeLists.txt', '/fonts/../../CMakeLists.txt', '/%2e%2e/CMakeLists.txt', '/%2E%2E/CMakeLists.txt',
      '/..%2fCMakeLists.txt', '/..%2FCMakeLists.txt', '/..\\CMakeLists.txt', '/..%5cCMakeLists.txt',
      '/index.html%00', '/%00', '//etc/passwd', '/fonts',
    ];
    for (const target of escapes) {
      assert.equal((await rawRequest(run.port, target)).status, 404, target);
    }
    assert.equal((await rawRequest(run.port, '/index.html')).status, 200);
    // The server's own address (the one in the log) is the main page.
    const root = await rawRequest(run.port, '/');
    assert.equal(root.status, 200);
    assert.equal(root.body.toString(), (await rawRequest(run.port, '/index.html')).body.toString());
    assert.equal((await rawRequest(run.port, '/index.html', { Host: `localhost:${run.port}` })).status, 403);
  });

  test('the Vezov page gets a fresh style nonce per response; other pages go out unchanged', async () => {
    const first = await rawRequest(run.port, '/quillo-bar.html');
    const second = await rawRequest(run.port, '/quillo-bar.html');
    const nonces = [first, second].map((response) => {
      const inHeader = /style-src [^;]*'nonce-([0-9a-f]+)'/.exec(response.headers['content-security-policy'])[1];
      const inBody = /<style nonce="([^"]+)">/.exec(response.body.toString())[1];
      assert.equal(inBody, inHeader);
      assert.doesNotMatch(response.body.toString(), /__QUILLO_STYLE_NONCE__/);
      return inHeader;
    });
    assert.notEqual(nonces[0], nonces[1]);

    const index = await rawRequest(run.port, '/index.html');
    assert.doesNotMatch(index.headers['content-security-policy'], /nonce-/);
    assert.match(index.headers['content-security-policy'], /default-src 'self'/);
    for (const file of ['index.html', 'app.js', 'style.css']) {
      const served = await rawRequest(run.port, `/${file}`);
      assert.ok(served.body.equals(fs.readFileSync(path.join(sourceDir, 'desktop-ui', file))), file);
    }

    const context = await browser.newContext();
    const bar = await openPage(context, run.pageAddress('quillo-bar.html'));
    const pill = await bar.evaluate(() => getComputedStyle(document.getElementById('pill')).backgroundColor);
    assert.equal(pill, 'rgba(20, 20, 21, 0.42)');
    const blocked = await bar.evaluate(async () => {
      const violation = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
        (e) => resolve(e.violatedDirective)));
      const outcome = await fetch('http://127.0.0.1:1/elsewhere').then(() => 'fetched', () => 'refused');
      return [outcome, await violation];
    });
    assert.deepEqual(blocked, ['refused', 'connect-src']);
    await context.close();
  });

  test('the log\'s address answers with the main page, which says how to open it with its token', async () => {
    const plain = await fetch(`${run.origin}/`);
    assert.equal(plain.status, 200);
    assert.match(await plain.text(), /<title>Quillo Voice<\/title>/);

    // Opened as typed from the log, without the token: a line that says how, not "v--".
    const context = await browser.newContext();
    const page = await openPage(context, `${run.origin}/`);
    const help = await waitFor(() => page.evaluate(() => document.querySelector('.quillo-token-help')?.textContent),
      'the line on opening the page');
    assert.match(help, /scripts\/open-pages\.sh/);
    const versions = await page.evaluate(() => [...document.querySelectorAll('.version-text')].map((t) => t.textContent));
    assert.ok(versions.length > 0);
    assert.ok(versions.every((v) => v === 'Not connected'), versions.join(', '));
    await context.close();
  });

  test('scripts/open-pages.sh opens the address in the browser it is given', async () => {
    const recorder = path.join(run.home.root, 'browser.sh');
    const recorded = path.join(run.home.root, 'browser-args');
    fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$@" > '${recorded}'\n`, { mode: 0o755 });
    await promisify(execFile)('bash', [path.join(sourceDir, 'scripts', 'open-pages.sh')], {
      env: { ...process.env, XDG_CACHE_HOME: run.home.cache, QUILLO_BROWSER: recorder },
    });
    const args = fs.readFileSync(recorded, 'utf8').split('\n');
    assert.equal(args.some((arg) => arg.includes(run.token)), false);
    // Chromium refuses to start as root with its sandbox on.
    assert.equal(args.includes('--no-sandbox'), process.getuid() === 0);
    const launcher = args.find((arg) => arg.startsWith('file://')).slice('file://'.length);
    assert.ok(fs.readFileSync(launcher, 'utf8').includes(`location.replace("${run.address}")`));
    assert.equal(fs.statSync(launcher).mode & 0o777, 0o600);
    run.launcher = launcher;
  });

  test('scripts/open-pages.sh without a cache folder or a running program says so and ends with 1', async () => {
    const script = path.join(sourceDir, 'scripts', 'open-pages.sh');
    const empty = path.join(run.home.root, 'empty-cache');
    fs.mkdirSync(empty, { recursive: true });
    for (const [cache, said] of [[path.join(run.home.root, 'no-such-cache'), /no folder .* yet: start build\/quillovoice/],
      [empty, /no pages-address under .*: is build\/quillovoice running/]]) {
      const failed = await promisify(execFile)('bash', [script], {
        env: { ...process.env, XDG_CACHE_HOME: cache, QUILLO_BROWSER: 'true' },
      }).then(() => null, (error) => error);
      assert.ok(failed, `open-pages.sh succeeded with ${cache}`);
      assert.equal(failed.code, 1);
      assert.match(failed.stderr, said);
    }
  });

  test('the log and standard output never hold the token; SIGTERM ends with 0 and removes the address', async () => {
    assert.equal(fs.statSync(run.addressFile).mode & 0o777, 0o600);
    const exit = await run.stop();
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(fs.existsSync(run.addressFile), false);
    if (run.launcher) assert.equal(fs.existsSync(run.launcher), false);
    assert.match(run.stdout, /Pages served on http:\/\/127\.0\.0\.1:/);
    for (const text of [run.stdout, run.stderr, run.logText()]) {
      assert.equal(text.includes(run.token), false);
    }
  });
});
