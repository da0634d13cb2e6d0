// The events the pages hear: which page listens to which event of the pages' table, one event
// reaching both pages, and a release build whose pages carry nothing of the developer panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  launchBrowser, openPage, programPath, rawRequest, recordListens, sourceDir, startPageHost, startProgram, waitFor,
} from './support.mjs';

// The pages' own list of the events they hear (desktop-ui/event-names.js).
const NAMES = createRequire(import.meta.url)('../../desktop-ui/event-names.js');
const heardBy = (lists) => [...new Set(lists.flat())].sort();
const EVERY_HEARD = heardBy([NAMES.main, NAMES.mainWhileRecordingShortcut, NAMES.vezov, NAMES.developerLogged,
  NAMES.developerUnlogged]);
const SENT_AND_HEARD = EVERY_HEARD.filter((name) => !NAMES.neverSent.includes(name));

// The lines of the program's C++ sources, each with its file.
function sourceLines() {
  const lines = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(cpp|hpp)$/.test(entry.name)) {
        const file = path.relative(sourceDir, full);
        for (const text of fs.readFileSync(full, 'utf8').split('\n')) lines.push({ file, text });
      }
    }
  };
  walk(path.join(sourceDir, 'src'));
  return lines;
}
const kebabLiterals = (text) => [...text.matchAll(/"([a-z]+(?:-[a-z]+)*)"/g)].map((m) => m[1]);

// The events the program sends: the names of src/platform/event_names.hpp, which every emit takes.
function emittedByTheProgram() {
  const header = fs.readFileSync(path.join(sourceDir, 'src/platform/event_names.hpp'), 'utf8');
  return new Set([...header.matchAll(/std::string_view \w+ = "([a-z-]+)";/g)].map((m) => m[1]));
}

// Calls that only the developer panel makes.
const PANEL_ONLY_CALLS = ['open_devtools', 'emit_fake_update', 'get_speech_model', 'set_speech_model'];

// The bridge's command calls of a page and their answers, read off its WebSocket.
function recordCalls(page) {
  const calls = [];
  const answers = new Map();
  page.on('websocket', (socket) => {
    socket.on('framesent', (frame) => {
      try {
        const message = JSON.parse(frame.payload);
        if (message.kind === 'invoke') calls.push({ id: message.id, command: message.command, args: message.args });
      } catch {
        // not a call
      }
    });
    socket.on('framereceived', (frame) => {
      try {
        const message = JSON.parse(frame.payload);
        if (typeof message.id === 'number') answers.set(message.id, message);
      } catch {
        // not an answer
      }
    });
  });
  calls.answerTo = (call) => answers.get(call.id);
  return calls;
}

describe('the pages\' table of events', () => {
  let host;
  let browser;

  before(async () => {
    host = await startPageHost();
    await host.request('window quillo-bar quillo-bar.html');
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test('the list: 34 events the program sends and a page hears, 6 it never sends, 1 no page hears', async () => {
    assert.equal(SENT_AND_HEARD.length, 34);
    assert.equal(NAMES.neverSent.length, 6);
    assert.deepEqual(heardBy([NAMES.neverSent]).filter((name) => !EVERY_HEARD.includes(name)), []);
    // The program's event names are exactly those the list says it sends: each heard by a page or
    // named as unheard, none of those it never sends; and every emit takes its name from them.
    const emitted = emittedByTheProgram();
    assert.deepEqual([...emitted].sort(), heardBy([SENT_AND_HEARD, NAMES.unheard]));
    const lines = sourceLines();
    const literals = new Set(lines.flatMap((line) => kebabLiterals(line.text)));
    for (const name of NAMES.neverSent) assert.ok(!literals.has(name), `${name} is never sent`);
    const ownLiterals = lines.filter((line) => /\b(emit(_json|_text|_to)?|send)\(/.test(line.text) &&
      kebabLiterals(line.text).some((name) => emitted.has(name)));
    assert.deepEqual(ownLiterals, []);
  });

  test('each page listens to exactly its events of the list', async () => {
    const context = await browser.newContext();
    const bar = await context.newPage();
    await recordListens(bar);
    await bar.goto(host.pageAddress('quillo-bar.html'));
    await bar.evaluate(() => window.__quilloPageTest.ready);
    const barHeard = await bar.evaluate(() => [...new Set(window.__listened)].sort());
    assert.deepEqual(barHeard, heardBy([NAMES.vezov]));

    const main = await context.newPage();
    await recordListens(main);
    await main.goto(host.address);
    await main.evaluate(() => window.__quilloPageTest.ready);
    const mainHeard = await main.evaluate(() => [...new Set(window.__listened)].sort());
    assert.deepEqual(mainHeard, heardBy([NAMES.main]));
    for (const name of NAMES.unheard) {
      assert.ok(!barHeard.includes(name) && !mainHeard.includes(name), `no page listens to ${name}`);
    }

    // A shortcut recording adds its own.
    await main.evaluate(() => {
      window.__quilloPageTest.showView('settings');
      window.__listened = [];
    });
    await main.click('.hotkey-button[data-hotkey="paste"]');
    await waitFor(() => main.evaluate(() => window.__listened.length >= 3), 'the recording\'s listeners');
    assert.deepEqual(await main.evaluate(() => [...new Set(window.__listened)].sort()),
      heardBy([NAMES.mainWhileRecordingShortcut]));
    await context.close();
  });

  test('one dictation-state reaches both pages; the main page goes on with the Vezov page closed', async () => {
    const context = await browser.newContext();
    const main = await openPage(context, host.address);
    await main.evaluate(() => window.__quilloPageTest.ready);
    const bar = await openPage(context, host.pageAddress('quillo-bar.html'));
    await bar.evaluate(() => window.__quilloPageTest.ready);
    const recording = () => main.evaluate(() => window.__quilloPageTest.state.recording);
    const barLabel = () => bar.evaluate(() => document.getElementById('label').textContent);

    await host.request('emit dictation-state "recording"');
    await waitFor(async () => (await recording()) === true && (await barLabel()) === 'Listening', 'both pages');

    await bar.close();
    await host.request('emit dictation-state "idle"');
    await waitFor(async () => (await recording()) === false, 'the main page\'s idle');
    await host.request('emit dictation-state "starting"');
    await waitFor(async () => (await recording()) === true, 'the main page\'s start');
    await host.request('emit connection-status true');
    await waitFor(() => main.evaluate(() => window.__quilloPageTest.state.connected === true), 'the reachability');

    await main.clock.install();
    await host.request('emit accessibility-stale ""');
    const toast = main.locator('.toast.warning');
    await toast.waitFor();
    assert.equal(await toast.textContent(), 'Toggle Quillo OFF then ON in Accessibility settings');
    await main.clock.runFor(8000 + 200);
    assert.equal(await toast.count(), 0);
    assert.deepEqual(main.problems, []);
    await context.close();
  });

  test('command-result without session_id, before or after still gives a history entry', async () => {
      const context = await browser.newContext();
      const main = await context.newPage();
      const calls = recordCalls(main);
      await main.goto(host.address);
      await main.evaluate(() => window.__quilloPageTest.ready);
      await host.request('emit command-state "recording"');
      await host.request('emit command-result {}');
      const saved = await waitFor(() => calls.filter((c) => c.command === 'save_activity_history').pop(),
        'the saved history', 5000);
      const entry = saved.args.entries[0];
      assert.equal(entry.type, 'command');
      assert.equal(entry.sessionId, null);
      assert.equal(entry.before, '');
      assert.equal(entry.after, '');
      await context.close();
    });
});

describe('a release build and the developer panel', () => {
  let run;
  let browser;

  before(async () => {
    run = await startProgram(programPath);
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await run?.stop();
  });

  test('the served pages carry no panel, the browser loads none of it, and no panel-only call is made', async () => {
    for (const file of ['index.html', 'quillo-bar.html']) {
      const served = await rawRequest(run.port, `/${file}`);
      assert.equal(served.status, 200, file);
      assert.doesNotMatch(served.body.toString(), /dev-panel|Dev Tools|debug build/i, file);
    }
    for (const file of ['dev-panel.js', 'dev-panel.css']) {
      assert.equal((await rawRequest(run.port, `/${file}`)).status, 404, file);
    }

    const context = await browser.newContext();
    const requested = [];
    context.on('request', (request) => requested.push(new URL(request.url()).pathname));
    const main = await context.newPage();
    const mainCalls = recordCalls(main);
    await main.goto(run.address);
    const devBuild = await waitFor(() => mainCalls.find((c) => c.command === 'is_dev_build' && mainCalls.answerTo(c)),
      'the build kind');
    assert.equal(mainCalls.answerTo(devBuild).ok, true);
    assert.equal(mainCalls.answerTo(devBuild).result, false);
    const bar = await context.newPage();
    const barCalls = recordCalls(bar);
    await bar.goto(run.pageAddress('quillo-bar.html'));
    await waitFor(() => barCalls.some((c) => c.command === 'get_command_state'), 'the Vezov page\'s start');
    await main.waitForTimeout(1500);

    const called = [...mainCalls, ...barCalls].map((c) => c.command);
    for (const command of PANEL_ONLY_CALLS) assert.ok(!called.includes(command), command);
    assert.equal(requested.some((p) => p.includes('dev-panel')), false);
    const panelInPage = await main.evaluate(() => Boolean(
      document.querySelector('link[href*="dev-panel"], script[src*="dev-panel"]') ||
      [...document.querySelectorAll('button, div, section')].some((e) => /Dev Tools/.test(e.textContent))));
    assert.equal(panelInPage, false);
    await context.close();
  });
});
