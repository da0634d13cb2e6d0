// index.html from a plain static server: no bridge, so the page runs in browser mode.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, sourceDir } from './support.mjs';

let server;
let browser;

before(async () => {
  const root = path.join(sourceDir, 'desktop-ui');
  server = http.createServer((request, response) => {
    const file = path.join(root, path.normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200).end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server.close(resolve));
});

test('login view, the browser-mode toast, and bound buttons that do nothing', async () => {
  const context = await browser.newContext();
  const page = await openPage(context, `http://127.0.0.1:${server.address().port}/index.html`);
  const toast = page.locator('.toast');
  await toast.waitFor();
  assert.equal(await toast.textContent(), 'Running in browser mode — some features require the desktop app');
  assert.match(await toast.getAttribute('class'), /\berror\b/);
  const active = () => page.evaluate(() => [...document.querySelectorAll('.view.active')].map((v) => v.id));
  assert.deepEqual(await active(), ['view-login']);
  assert.equal(await page.evaluate(() => window.__quilloPageTest), undefined);

  await page.click('#view-login [data-window="close"]');
  await page.waitForTimeout(300);
  assert.deepEqual(await active(), ['view-login']);
  assert.deepEqual(page.problems.filter((p) => p.startsWith('page error')), []);
  await context.close();
});
