// Shared test rig: serves the real ui/ files on loopback, drives Debian's Chromium headless
// through playwright-core, and puts a stand-in shell page object into every page.
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, '../../ui');
export const outDir = process.env.ORVANTA_PAGE_OUT || path.join(here, 'out');

const CHROMIUM = process.env.ORVANTA_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css' };

export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const name = new URL(req.url, 'http://x').pathname.replace(/^\/+/, '') || 'index.html';
    // Only the page's own files, never a path that climbs out of ui/.
    if (!['index.html', 'main.js', 'styles.css'].includes(name)) {
      res.writeHead(404).end();
      return;
    }
    const body = await fs.readFile(path.join(uiDir, name));
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(name)], 'Cache-Control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/index.html`, close: () => new Promise((r) => server.close(r)) };
}

// playwright's launch gives every browser a fresh temporary profile and removes it at close.
// playwright adds --hide-scrollbars to headless Chromium, so a scroll bar takes no room there;
// `showScrollbars` drops that flag for tests about the room one takes.
export function launchBrowser({ showScrollbars = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    ...(showScrollbars ? { ignoreDefaultArgs: ['--hide-scrollbars'] } : {}),
  });
}

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

export const DEFAULT_SETTINGS = {
  remote: 'wss://relay.example.test/ws',
  api_key: 'k-123',
  protocol: 'quic',
  quic_url: 'quic://relay.example.test:4433',
  tunnel_quic_url: '',
  tunnel_ibkr_host: '',
};

// Runs in the page before its scripts. `replies` maps a command name to {ok: value},
// {err: text} or {pending: true} (settled later by the test through __stand.settle).
function installStandIn(replies) {
  const listeners = {};
  const pending = [];
  const stand = {
    calls: [],
    replies,
    pending,
    emit(event, payload) {
      for (const h of listeners[event] || []) h(payload);
      return (listeners[event] || []).length;
    },
    listened() {
      return Object.keys(listeners).sort();
    },
    settle(name, reply) {
      const i = pending.findIndex((p) => p.name === name);
      if (i < 0) throw new Error('no pending ' + name);
      const [p] = pending.splice(i, 1);
      if ('err' in reply) p.reject(reply.err);
      else p.resolve(reply.ok);
    },
    ofName(name) {
      return stand.calls.filter((c) => c.name === name);
    },
  };
  window.__stand = stand;
  window.__ORVANTA__ = {
    invoke(name, args) {
      // A copy, so later changes by the page cannot alter what was sent.
      stand.calls.push({ name, args: args === undefined ? '<none>' : JSON.parse(JSON.stringify(args)) });
      const r = stand.replies[name] || { ok: null };
      if (r.pending) return new Promise((resolve, reject) => pending.push({ name, resolve, reject }));
      return 'err' in r ? Promise.reject(r.err) : Promise.resolve(r.ok);
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

// Opens the page in a fresh context. `state` and `settings` patch the defaults; `replies`
// overrides whole command replies; `clock` installs a fake clock before load.
export async function openPage(browser, url, opts = {}) {
  const context = await browser.newContext({ viewport: opts.viewport || { width: 760, height: 450 } });
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  const clockStart = Date.UTC(2026, 11, 15, 14, 30);
  if (opts.clock) await page.clock.install({ time: clockStart });
  const replies = {
    get_state: { ok: { ...DEFAULT_STATE, ...(opts.state || {}) } },
    get_settings: { ok: { ...DEFAULT_SETTINGS, ...(opts.settings || {}) } },
    get_version: { ok: '0.1.0 (1a2b3c4d)' },
    ...(opts.replies || {}),
  };
  await page.addInitScript(installStandIn, replies);
  await page.goto(url);
  await page.waitForFunction(() => window.__stand.ofName('get_state').length === 1);
  // get_state and get_version answer at once; let their handlers run.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  // A fake clock runs on with real time until paused; from here only runFor moves it. The
  // page starts no timer while loading, so jumping an hour ahead fires nothing.
  if (opts.clock) await page.clock.pauseAt(clockStart + 3600 * 1000);
  // An uncaught exception in the page fails the test that caused it.
  const close = async () => {
    await context.close();
    if (pageErrors.length) throw new Error('page threw: ' + pageErrors.join('; '));
  };
  return { page, context, consoleErrors, close };
}

export const calls = (page, name) => page.evaluate((n) => window.__stand.ofName(n), name);
export const allCalls = (page) => page.evaluate(() => window.__stand.calls);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__stand.emit(e, p), [event, payload]);
export const text = (page, sel) => page.locator(sel).textContent();
export const classes = (page, sel) => page.locator(sel).getAttribute('class');

// One ladder level: price and [exchange, size] pairs, largest first.
export function level(price, ...exchanges) {
  return { price, total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges };
}

export function depthPayload(over = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...over,
  };
}

// One browser and server per test file; each test opens its own context. `browserOpts` go to
// launchBrowser.
export function suite(browserOpts) {
  const rig = {};
  before(async () => {
    rig.server = await startServer();
    rig.browser = await launchBrowser(browserOpts);
  });
  after(async () => {
    await rig.browser?.close();
    await rig.server?.close();
  });
  rig.open = (opts) => openPage(rig.browser, rig.server.url, opts);
  return rig;
}

// Texts of several elements by id, in one round trip.
export const texts = (page, ids) =>
  page.evaluate((list) => Object.fromEntries(list.map((id) => [id, document.getElementById(id).textContent])), ids);

// The ladder body as rows of [class, seven cell texts], for whole-table comparisons.
export const ladder = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#book-body tr')].map((tr) => [tr.className, ...[...tr.cells].map((c) => c.textContent)]));
