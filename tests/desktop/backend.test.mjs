// The desktop window backend through the test program (tests/desktop/host): the bridge of a
// WebKitGTK window, the pages' policy and nonce through the pages' scheme, the rule that no link
// ever opens a web view, drag regions, hiding and the window manager's close. Runs under
// with-xvfb.sh.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { mainPageReady, sleep, startHost, stopHost, waitFor } from './host.mjs';

let host;

before(async () => {
  host = startHost();
  await mainPageReady(host);
});

after(() => stopHost(host));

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
  const expected = ['open_url https://example.org/x', 'open_url https://example.org/y?code=secret',
    'open_url https://example.org/z', 'open_url mailto:someone@example.org'];
  const refusedExpected = ['ftp://example.org/f', 'quillo-app://localhost/index.html'];
  const links = (records) => records.filter((r) => r.startsWith('open_url'));
  const refused = () => [...host.stdout.matchAll(/Refused to open (\S+) from window main/g)].map((m) => m[1]);
  await waitFor(async () => links(await host.records()).length >= expected.length &&
    refused().length >= refusedExpected.length, 'the links');
  await sleep(1000);  // a second hand-off of any link would show by now
  assert.deepEqual(links(await host.records()), expected);
  assert.deepEqual(refused(), refusedExpected);
  assert.deepEqual((await host.request('windows')).sort(), ['@window main', '@window quillo-bar']);
  // Each window shows its own page in its web view.
  assert.equal(await host.eval('quillo-bar', 'location.pathname'), '/quillo-bar.html');
  assert.equal(await host.eval('main', 'location.pathname'), '/index.html');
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
