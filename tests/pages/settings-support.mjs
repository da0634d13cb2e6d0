// Shared pieces of the settings and hotkey page tests: a watch on the page's bridge connection and
// the main page opened on the settings view.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { binaryDir, launchBrowser, openPage, startPageHost } from './support.mjs';

export const artefactDir = path.join(binaryDir, 'tests', 'pages');

// Watches the page's bridge connection: every command the page sends is recorded, and a command
// given an answer here (a result or an error) is answered so instead of reaching the program.
export async function tapBridge(page) {
  const sent = [];
  const answers = new Map();
  await page.routeWebSocket(/\/__quillo\/bridge/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      const data = JSON.parse(message);
      if (data.kind === 'invoke') {
        sent.push({ command: data.command, args: data.args });
        const answer = answers.get(data.command);
        if (answer) {
          ws.send(JSON.stringify('error' in answer ? { id: data.id, ok: false, error: answer.error }
            : { id: data.id, ok: true, result: answer.result }));
          return;
        }
      }
      server.send(message);
    });
  });
  return {
    sent,
    calls: (command) => sent.filter((call) => call.command === command),
    fail: (command, error) => answers.set(command, { error }),
    answer: (command, result) => answers.set(command, { result }),
    pass: (command) => answers.delete(command),
  };
}

// The main page, with the browser's clock installed and paused unless told otherwise, showing the
// settings view.
export async function openSettings(browser, host, { clock = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 1300, height: 860 } });
  const page = await openPage(context, 'about:blank');
  const tap = await tapBridge(page);
  if (clock) await page.clock.install();
  await page.goto(host.address);
  await page.evaluate(() => window.__quilloPageTest.ready);
  // From here on the page's timers run only when a test moves its clock on.
  if (clock) await page.clock.pauseAt(new Date('2030-01-01T00:00:00Z'));
  await page.evaluate(() => window.__quilloPageTest.showView('settings'));
  return { context, page, tap };
}

// No console error, page error or policy violation on the page.
export async function assertClean(page) {
  assert.deepEqual(page.problems, []);
  assert.deepEqual(await page.evaluate(() => window.__violations ?? []), []);
}

// One page-test program and one browser for the tests of a suite.
export function withPageHost() {
  const shared = {};
  before(async () => {
    shared.host = await startPageHost();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.host?.stop();
  });
  return shared;
}

// A JSON file of the program's data folder, or null while there is none.
export function appDataJson(home, name) {
  for (const dir of fs.readdirSync(home.data)) {
    const file = path.join(home.data, dir, name);
    if (fs.existsSync(file)) return JSON.parse(fs.readFileSync(file, 'utf8'));
  }
  return null;
}

// Holds the modifiers, presses the key (if any) and lets the modifiers go again, last first.
export async function pressChord(page, modifiers, key) {
  for (const modifier of modifiers) await page.keyboard.down(modifier);
  if (key) await page.keyboard.press(key);
  for (const modifier of [...modifiers].reverse()) await page.keyboard.up(modifier);
}
