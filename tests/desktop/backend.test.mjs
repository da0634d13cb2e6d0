// The desktop window backend through the test program (tests/desktop/host): the bridge of a
// WebKitGTK window, the pages' policy and nonce through the pages' scheme, the rule that no link
// ever opens a web view, drag regions, hiding and the window manager's close. Runs under
// with-xvfb.sh.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
const hostPath = path.join(binaryDir, 'tests', 'desktop', 'desktop_host');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

let host;

// The test program in a home of its own, with its requests and answers (see desktop_host.cpp).
function startHost() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-desktop-'));
  const dirs = ['data', 'config', 'cache', 'run'].map((d) => path.join(root, d));
  for (const dir of dirs) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const [data, config, cache, runtime] = dirs;
  const env = { ...process.env, HOME: root, XDG_DATA_HOME: data, XDG_CONFIG_HOME: config, XDG_CACHE_HOME: cache,
    XDG_RUNTIME_DIR: runtime, QUILLOVOICE_API_URL: 'http://127.0.0.1:9' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn(hostPath, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { child, root, stdout: '', stderr: '', exit: null };
  child.stdout.on('data', (chunk) => { run.stdout += chunk; });
  child.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    resolve(run.exit);
  }));
  let consumed = 0;
  run.request = async (line) => {
    child.stdin.write(line + '\n');
    const answer = await waitFor(() => {
      if (run.exit) throw new Error(`the host ended: ${JSON.stringify(run.exit)}\n${run.stderr}`);
      const lines = run.stdout.slice(consumed).split('\n');
      const end = lines.findIndex((l) => l === '@ok' || l.startsWith('@error'));
      if (end < 0) return null;
      consumed += lines.slice(0, end + 1).join('\n').length + 1;
      return lines.slice(0, end + 1).filter((l) => l.startsWith('@'));
    }, `an answer to ${line.slice(0, 80)}`);
    const last = answer[answer.length - 1];
    if (last !== '@ok') throw new Error(last);
    return answer.slice(0, -1);
  };
  // The value of a script in a window's page (one line of script, JSON-valued).
  run.eval = async (label, script) => {
    const lines = await run.request(`eval ${label} ${script.replace(/\n\s*/g, ' ')}`);
    return JSON.parse(lines[0].replace(/^@result /, ''));
  };
  run.records = async () => (await run.request('records')).map((l) => l.replace(/^@record /, ''));
  return run;
}

before(async () => {
  host = startHost();
  // The version text is filled by get_version over the bridge: the page, its script and the
  // bridge all work once it shows.
  await waitFor(async () => {
    try {
      return (await host.eval('main', "document.querySelector('.version-text').textContent")) === 'v1.0.31';
    } catch {
      return false;
    }
  }, 'the main page with its version', 60000);
});

after(async () => {
  if (host.exit === null) host.child.stdin.end();
  await Promise.race([host.exited, sleep(10000)]);
  if (host.exit === null) host.child.kill('SIGKILL');
  fs.rmSync(host.root, { recursive: true, force: true });
});

test('the bridge of the desktop window: commands, their errors and events', async () => {
  assert.deepEqual(await host.eval('main', "Array.from(document.querySelectorAll('.view.active'), (v) => v.id)"),
    ['view-login']);
  await host.eval('main', `window.__heard = []; window.__failed = null;
    window.__QUILLO__.invoke('no_such').catch((e) => { window.__failed = e; });
    window.__QUILLO__.listen('test-event', (e) => window.__heard.push(e)); 0`);
  assert.equal(await waitFor(() => host.eval('main', 'window.__failed'), 'the rejection'), 'Command no_such not found');
  await host.request('emit_to main test-event {"n":1}');
  await host.request('emit test-event [2]');
  const heard = await waitFor(async () => {
    const got = await host.eval('main', 'window.__heard');
    return got.length === 2 ? got : null;
  }, 'both events');
  assert.deepEqual(heard, [{ event: 'test-event', payload: { n: 1 } }, { event: 'test-event', payload: [2] }]);
});

test('pages come with the policy, and the Vezov page with a nonce of its own', async () => {
  await host.request('window quillo-bar quillo-bar.html');
  const bar = await waitFor(async () => {
    try {
      return await host.eval('quillo-bar', `(() => { const s = document.querySelector('style');
        const pill = document.querySelector('.pill');
        return s && pill && document.readyState === 'complete' ?
          { nonce: s.nonce, radius: getComputedStyle(pill).borderTopLeftRadius } : null; })()`);
    } catch {
      return null;
    }
  }, 'the Vezov page');
  assert.match(bar.nonce, /^[0-9a-f]{32}$/);
  assert.equal(bar.radius, '999px', 'the nonce-carrying style applies');
  // A request outside connect-src is refused by the policy of the response's header.
  await host.eval('main', `window.__violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { window.__violation = e.effectiveDirective; });
    fetch('https://example.org/').catch(() => {}); 0`);
  assert.equal(await waitFor(() => host.eval('main', 'window.__violation'), 'the violation'), 'connect-src');
});

test('no link opens a web view: http(s) goes to the opener once, other schemes are refused', async () => {
  const before = await host.eval('main', 'window.__marker = 42; location.href');
  const opened = await host.eval('main', `[window.open('https://example.org/x'),
    window.open('ftp://example.org/f?secret=1'), window.open('/index.html')].map(String)`);
  assert.deepEqual(opened, ['null', 'null', 'null']);
  await host.eval('main', `(() => { for (const [href, target] of [['https://example.org/y?code=secret', ''],
      ['https://example.org/z', '_blank'], ['mailto:someone@example.org', '']]) {
    const a = document.createElement('a'); a.href = href; if (target) a.target = target;
    document.body.appendChild(a); a.click(); a.remove(); } return 0; })()`);
  const expected = ['open_url https://example.org/x', 'link refused ftp://example.org/f',
    'link refused quillo-app://localhost/index.html', 'open_url https://example.org/y?code=secret',
    'open_url https://example.org/z', 'open_url mailto:someone@example.org'];
  const links = (records) => records.filter((r) => r.startsWith('open_url') || r.startsWith('link refused'));
  await waitFor(async () => links(await host.records()).length >= expected.length, 'the links');
  await sleep(1000);  // a second hand-off of any link would show by now
  const records = await host.records();
  assert.deepEqual(links(records), expected);
  assert.deepEqual(records.filter((r) => r.startsWith('webview')).sort(),
    ['webview main index.html', 'webview quillo-bar quillo-bar.html']);
  assert.deepEqual((await host.request('windows')).sort(), ['@window main', '@window quillo-bar']);
  assert.deepEqual(await host.eval('main', '[location.href, window.__marker]'), [before, 42]);
  assert.doesNotMatch(host.stdout, /secret=1/, 'a refused link is logged without its query');
});

test('a press on a drag region starts a drag, one on its button does not; close hides the window', async () => {
  await host.eval('main', `(() => { const press = (el) => el.dispatchEvent(new MouseEvent('mousedown',
      { bubbles: true, cancelable: true, button: 0 }));
    press(document.querySelector('#view-login .login-strip'));
    press(document.querySelector('#view-login .window-close')); return 0; })()`);
  await waitFor(async () => (await host.records()).includes('window main start_dragging'), 'the drag');
  await host.eval('main', "document.querySelector('#view-login .window-close').click(); 0");
  await waitFor(async () => (await host.records()).includes('window main hide'), 'the hide');
  assert.equal((await host.records()).filter((r) => r === 'window main start_dragging').length, 1);
  assert.equal(await waitFor(async () => {
    const state = await host.eval('main', 'document.visibilityState');
    return state === 'hidden' ? state : null;
  }, 'the hidden page'), 'hidden');
});

test("the window manager's close hides the main window instead of closing it", async () => {
  const hides = async () => (await host.records()).filter((r) => r === 'window main hide').length;
  const before = await hides();
  await host.request('wm_close Quillo Voice');
  await waitFor(async () => (await hides()) === before + 1, 'the hide');
  assert.match(host.stdout, /Window close requested, hiding instead of exiting/);
  assert.ok((await host.request('windows')).includes('@window main'));
  assert.ok(!(await host.records()).includes('window main close'));
});
