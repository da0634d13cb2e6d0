// Shared pieces of the page tests: a program run in folders of its own, the browser, raw HTTP.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const binaryDir = process.env.QUILLO_BINARY_DIR ?? path.resolve('../../build');
export const sourceDir = process.env.QUILLO_SOURCE_DIR ?? path.resolve('../..');
export const programPath = path.join(binaryDir, 'quillovoice');
export const pageHostPath = path.join(binaryDir, 'tests', 'pages', 'page_host');
export const webHostPath = path.join(binaryDir, 'tests', 'pages', 'web_host');

// This machine's closed network refuses the browser's own background connections: they stay off.
export const chromiumFlags = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumFlags });
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function findFile(root, name) {
  if (!fs.existsSync(root)) return null;
  for (const entry of fs.readdirSync(root, { withFileTypes: true })) {
    const full = path.join(root, entry.name);
    if (entry.isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry.name === name) {
      return full;
    }
  }
  return null;
}

// Folders of its own for one run: data, config, cache and run time under one temporary root,
// removed when the test file's process ends.
const homes = [];
process.on('exit', () => {
  for (const root of homes) fs.rmSync(root, { recursive: true, force: true });
});

export function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'quillo-pages-'));
  homes.push(root);
  const dirs = { root, data: path.join(root, 'data'), config: path.join(root, 'config'),
    cache: path.join(root, 'cache'), runtime: path.join(root, 'run') };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  return dirs;
}

export function programEnv(home, extra = {}) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  return { ...env, HOME: home.root, XDG_DATA_HOME: home.data, XDG_CONFIG_HOME: home.config,
    XDG_CACHE_HOME: home.cache, XDG_RUNTIME_DIR: home.runtime, QUILLOVOICE_API_URL: 'http://127.0.0.1:9', ...extra };
}

// Starts a program and waits for the address file of its pages; `env` adds to its environment.
export async function startProgram(binary, home = makeHome(), env = {}) {
  const child = spawn(binary, [], { env: programEnv(home, env), stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { child, home, stdout: '', stderr: '', exit: null };
  child.stdout.on('data', (chunk) => { run.stdout += chunk; });
  child.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    run.exit = { code, signal };
    resolve(run.exit);
  }));
  run.addressFile = await waitFor(() => run.exit === null ? findFile(home.cache, 'pages-address') : Promise.reject(
    new Error(`program ended early: ${JSON.stringify(run.exit)}\n${run.stdout}\n${run.stderr}`)), 'the address file');
  run.address = (await waitFor(() => fs.readFileSync(run.addressFile, 'utf8').trim(), 'the address')).trim();
  const url = new URL(run.address);
  run.origin = url.origin;
  run.port = Number(url.port);
  run.token = /quillo-token=([^&]+)/.exec(url.hash)[1];
  run.pageAddress = (page) => `${run.origin}/${page}${url.hash}`;
  run.logText = () => {
    const log = findFile(home.data, 'Quillo Voice.log');
    return log ? fs.readFileSync(log, 'utf8') : '';
  };
  run.stop = async () => {
    if (run.exit === null) child.kill('SIGTERM');
    return run.exited;
  };
  return run;
}

// Requests on a program's standard input, each answered by lines beginning with "@" and ending
// with "@ok" or "@error <text>" (a rejection).
function lineRequests(run) {
  let consumed = 0;
  return async (line) => {
    run.child.stdin.write(line + '\n');
    const answer = await waitFor(() => {
      const lines = run.stdout.slice(consumed).split('\n');
      const end = lines.findIndex((l) => l === '@ok' || l.startsWith('@error'));
      if (end < 0) return null;
      consumed += lines.slice(0, end + 1).join('\n').length + 1;
      return lines.slice(0, end + 1).filter((l) => l.startsWith('@'));
    }, `an answer to ${line}`);
    const last = answer[answer.length - 1];
    if (last !== '@ok') throw new Error(last);
    return answer.slice(0, -1);
  };
}

// The page-test program, with its requests on standard input (see page_host.cpp); `env` adds to
// its environment (QUILLOVOICE_API_URL for a service of the test's own).
export async function startPageHost(env = {}) {
  const run = await startProgram(pageHostPath, makeHome(), env);
  run.request = lineRequests(run);
  run.records = async () => (await run.request('records')).map((l) => l.replace(/^@record /, ''));
  return run;
}

// The web-service double (see host/web_host.cpp): its base URL, requests, and the bodies of the
// calls it saw.
export async function startWebHost() {
  const child = spawn(webHostPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const run = { child, stdout: '' };
  child.stdout.on('data', (chunk) => { run.stdout += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', resolve));
  run.url = await waitFor(() => /^@url (\S+)$/m.exec(run.stdout)?.[1], 'the web double\'s address');
  run.stdout = run.stdout.slice(run.stdout.indexOf('\n') + 1);
  run.request = lineRequests(run);
  run.calls = async (method, target) => (await run.request(`requests ${method} ${target}`))
    .map((l) => l.replace(/^@request /, ''));
  run.stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    return run.exited;
  };
  return run;
}

// The user-data endpoints of the web service on loopback (see user_data_host.cpp): `url` to give
// the program, `request` for its faults and records, `bodies(method, path)` of the calls received.
export async function startUserDataService() {
  const child = spawn(path.join(binaryDir, 'tests', 'pages', 'user_data_host'), [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const run = { child, stdout: '', stderr: '' };
  child.stdout.on('data', (chunk) => { run.stdout += chunk; });
  child.stderr.on('data', (chunk) => { run.stderr += chunk; });
  run.exited = new Promise((resolve) => child.on('exit', resolve));
  run.url = await waitFor(() => /^@url (\S+)$/m.exec(run.stdout)?.[1], 'the user-data service');
  run.stdout = run.stdout.slice(run.stdout.indexOf('\n') + 1);
  run.request = lineRequests(run);
  run.bodies = async (method, route) => (await run.request(`requests ${method} ${route}`))
    .map((line) => JSON.parse(line.replace(/^@request /, '')));
  run.stop = async () => {
    child.stdin.end();
    return run.exited;
  };
  return run;
}

// One raw HTTP/1.1 exchange, with the request target and headers exactly as given.
export function rawRequest(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    let data = Buffer.alloc(0);
    socket.on('connect', () => {
      const lines = [`GET ${target} HTTP/1.1`];
      for (const [name, value] of Object.entries({ Host: `127.0.0.1:${port}`, Connection: 'close', ...headers })) {
        if (value !== undefined) lines.push(`${name}: ${value}`);
      }
      socket.write(lines.join('\r\n') + '\r\n\r\n');
    });
    socket.on('data', (chunk) => {
      data = Buffer.concat([data, chunk]);
      // A WebSocket handshake that succeeds keeps the socket open: its head is the answer.
      if (headers.Upgrade && data.includes('\r\n\r\n')) socket.destroy();
    });
    socket.on('error', reject);
    socket.on('close', () => {
      const text = data.toString('latin1');
      const headEnd = text.indexOf('\r\n\r\n');
      const status = Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1] ?? 0);
      const head = {};
      for (const line of text.slice(0, headEnd).split('\r\n').slice(1)) {
        const colon = line.indexOf(':');
        head[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      resolve({ status, headers: head, body: data.subarray(headEnd + 4) });
    });
  });
}

export function bridgeHandshake(port, { token, origin, host, page = '/index.html' }) {
  const query = token === undefined ? '' : `token=${token}&`;
  return rawRequest(port, `/__quillo/bridge?${query}page=${encodeURIComponent(page)}`, {
    Host: host ?? `127.0.0.1:${port}`,
    Upgrade: 'websocket',
    Connection: 'Upgrade',
    'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
    'Sec-WebSocket-Version': '13',
    Origin: origin,
  });
}

// Records the event names a page passes to the bridge's listen, before any page script runs
// (window.__listened).
export async function recordListens(page) {
  await page.addInitScript(() => {
    const define = Object.defineProperty;
    window.__listened = [];
    Object.defineProperty = function (target, name, descriptor) {
      if (target === window && name === '__QUILLO__' && descriptor && descriptor.value) {
        Object.defineProperty = define;
        const bridge = descriptor.value;
        const listen = (event, handler) => {
          window.__listened.push(String(event));
          return bridge.listen(event, handler);
        };
        return define(target, name, { ...descriptor, value: Object.freeze({ ...bridge, listen }) });
      }
      return define(target, name, descriptor);
    };
  });
}

// A page that records its console errors, page errors and policy violations; `prepare` runs on the
// page before it loads (a clock to install, requests to watch).
export async function openPage(context, address, prepare = async () => {}) {
  const page = await context.newPage();
  await prepare(page);
  const problems = [];
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window.__violations ??= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  await page.goto(address);
  page.problems = problems;
  return page;
}
