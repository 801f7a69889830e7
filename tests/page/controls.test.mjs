import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, emit, texts, calls, allCalls, ladder, level, depthPayload } from './harness.mjs';

const rig = suite();

const drag = (page, values) =>
  page.evaluate((vs) => {
    const s = document.getElementById('depth-slider');
    for (const v of vs) {
      s.value = String(v);
      s.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }, values);

// Keys then reach the document with no text field focused.
async function blur(page) {
  await page.evaluate(() => document.activeElement.blur());
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'BODY');
}

const depthShown = async (page) => [
  await page.locator('#depth-slider').inputValue(),
  await page.locator('#depth-value').textContent(),
];

test('dragging the slider redraws at once and sends one set_depth 300 ms after the last move', async () => {
  const { page, close } = await rig.open({ clock: true });
  const bids = Array.from({ length: 30 }, (_, i) => level(50 - i, ['ARCA', 10]));
  await emit(page, 'depth-update', depthPayload({ bids }));
  await drag(page, [11, 12, 13]);
  assert.equal((await ladder(page)).length, 13);
  await page.clock.runFor(200);
  await drag(page, [14, 15]);
  assert.deepEqual(await depthShown(page), ['15', '15']);
  assert.equal((await ladder(page)).length, 15);
  await page.clock.runFor(299);
  assert.deepEqual(await calls(page, 'set_depth'), []);
  await page.clock.runFor(1);
  assert.deepEqual(await calls(page, 'set_depth'), [{ name: 'set_depth', args: { depth: 15 } }]);
  await page.clock.runFor(1000);
  assert.equal((await calls(page, 'set_depth')).length, 1);
  await close();
});

test('+, = and - step the depth within 10..50 and share the delay', async () => {
  const { page, close } = await rig.open({ clock: true, state: { depth: 49 } });
  await blur(page);
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  assert.deepEqual(await depthShown(page), ['50', '50']);
  await page.clock.runFor(300);
  assert.deepEqual((await calls(page, 'set_depth')).map((c) => c.args), [{ depth: 50 }]);
  // At the top bound nothing changes and nothing is sent.
  await page.keyboard.press('=');
  await page.clock.runFor(1000);
  assert.equal((await calls(page, 'set_depth')).length, 1);
  await page.keyboard.press('-');
  await page.keyboard.press('=');
  await page.keyboard.press('-');
  await page.clock.runFor(300);
  assert.deepEqual((await calls(page, 'set_depth')).map((c) => c.args), [{ depth: 50 }, { depth: 49 }]);
  await close();
});

test('- at depth 10 changes nothing and sends nothing', async () => {
  const { page, close } = await rig.open({ clock: true });
  await blur(page);
  await page.keyboard.press('-');
  await page.clock.runFor(1000);
  assert.deepEqual(await depthShown(page), ['10', '10']);
  assert.deepEqual(await calls(page, 'set_depth'), []);
  await close();
});

test('depth keys only type inside text fields', async () => {
  const { page, close } = await rig.open({ clock: true, state: { depth: 20 } });
  await page.locator('#symbol-input').click();
  await page.keyboard.type('a-=+');
  assert.equal(await page.locator('#symbol-input').inputValue(), 'a-=+');
  await page.keyboard.press('Escape');
  await page.locator('#settings-overlay:not(.hidden)').waitFor();
  await page.locator('#settings-remote').fill('');
  await page.locator('#settings-remote').pressSequentially('ws-1=+');
  assert.equal(await page.locator('#settings-remote').inputValue(), 'ws-1=+');
  await page.clock.runFor(1000);
  assert.deepEqual(await depthShown(page), ['20', '20']);
  assert.deepEqual(await calls(page, 'set_depth'), []);
  await close();
});

test('Ctrl+W closes the window once, from the symbol field or elsewhere', async () => {
  const { page, close } = await rig.open();
  await page.locator('#symbol-input').press('Control+w');
  assert.equal((await calls(page, 'close_window')).length, 1);
  await page.locator('#stats-checkbox').focus();
  await page.keyboard.press('Control+W');
  assert.equal((await calls(page, 'close_window')).length, 2);
  await close();
});

test('Ctrl+, opens the dialog; Escape toggles it', async () => {
  const { page, close } = await rig.open();
  const open = () => page.evaluate(() => !document.getElementById('settings-overlay').classList.contains('hidden'));
  await page.keyboard.press('Control+,');
  await page.locator('#settings-overlay:not(.hidden)').waitFor();
  assert.equal((await calls(page, 'get_settings')).length, 1);
  await page.keyboard.press('Escape');
  assert.equal(await open(), false);
  await page.keyboard.press('Escape');
  await page.locator('#settings-overlay:not(.hidden)').waitFor();
  assert.equal((await calls(page, 'get_settings')).length, 2);
  await close();
});

test('connect: cleaned symbol, slider depth, Connecting status, errors shown', async () => {
  const { page, close } = await rig.open({ state: { depth: 25 }, replies: { connect: { pending: true } } });
  await page.fill('#symbol-input', '  abat ');
  await page.click('#connect-btn');
  assert.equal(await page.locator('#symbol-input').inputValue(), 'ABAT');
  assert.equal(await page.locator('#status-text').textContent(), 'Connecting\u2026');
  assert.equal(await page.locator('#connect-btn').isDisabled(), true);
  assert.deepEqual(await calls(page, 'connect'), [{ name: 'connect', args: { symbol: 'ABAT', depth: 25 } }]);
  // Enter still starts another connect while one is pending.
  await page.fill('#symbol-input', 'tsla');
  await page.press('#symbol-input', 'Enter');
  assert.equal((await calls(page, 'connect')).length, 2);
  await page.evaluate(() => window.__stand.settle('connect', { err: 'Connection refused' }));
  await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Error'));
  assert.equal(await page.locator('#status-text').textContent(), 'Error: Connection refused');
  assert.equal(await page.locator('#connect-btn').isDisabled(), false);
  await close();
});

test('a blank symbol does nothing', async () => {
  const { page, close } = await rig.open();
  await page.fill('#symbol-input', '   ');
  await page.click('#connect-btn');
  await page.press('#symbol-input', 'Enter');
  assert.deepEqual(await calls(page, 'connect'), []);
  assert.equal(await page.locator('#status-text').textContent(), 'Disconnected');
  assert.equal(await page.locator('#connect-btn').isDisabled(), false);
  await close();
});

test('connection-status drives the toolbar; the button then disconnects', async () => {
  const { page, close } = await rig.open({ replies: { disconnect: { err: 'boom' } } });
  const ids = ['status-text', 'connect-btn'];
  const cases = [
    ['quic', 'QUIC'], ['quic-tunnel', 'Tunnel'], ['ws', 'WebSocket'], [null, 'WebSocket'], ['other', 'WebSocket'],
  ];
  for (const [protocol, label] of cases) {
    await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol });
    assert.deepEqual(Object.values(await texts(page, ids)), [label, 'Disconnect']);
  }
  assert.equal(await page.locator('#status-dot').getAttribute('class'), 'connected');
  assert.equal(await page.locator('#connect-btn').getAttribute('class'), 'connected');
  await page.click('#connect-btn');
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Error: boom');
  assert.deepEqual(await calls(page, 'disconnect'), [{ name: 'disconnect', args: {} }]);
  assert.equal(await page.locator('#connect-btn').isDisabled(), false);
  await emit(page, 'connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
  assert.deepEqual(Object.values(await texts(page, ids)), ['Disconnected', 'Connect']);
  assert.equal(await page.locator('#status-dot').getAttribute('class'), 'disconnected');
  assert.equal(await page.locator('#connect-btn').getAttribute('class'), '');
  await page.fill('#symbol-input', 'ABAT');
  await page.click('#connect-btn');
  assert.equal((await calls(page, 'connect')).length, 1);
  await close();
});

test('init with a depth of 5, connected, company and hidden statistics', async () => {
  const state = {
    symbol: 'ABAT', connected: true, depth: 5, always_on_top: true, stats_visible: false,
    company_info: { long_name: 'American Battery', industry: 'Industrials', category: 'Metals' },
  };
  const { page, close } = await rig.open({ state });
  assert.deepEqual(await page.evaluate(() => [
    document.getElementById('depth-slider').value,
    document.getElementById('depth-value').textContent,
    document.getElementById('symbol-input').value,
    document.getElementById('status-text').textContent,
    document.getElementById('connect-btn').textContent,
    document.getElementById('company-info').textContent,
    document.getElementById('stats-checkbox').checked,
    document.getElementById('aot-checkbox').checked,
    document.getElementById('luld-checkbox').checked,
    getComputedStyle(document.getElementById('stats-bar')).display,
    getComputedStyle(document.getElementById('volume-bar')).display,
    document.activeElement.id,
  ]), ['10', '5', 'ABAT', 'ABAT', 'Disconnect', 'American Battery | Industrials / Metals', false, true, false, 'none', 'none', '']);
  // The page registered exactly the seven events.
  assert.deepEqual(await page.evaluate(() => window.__stand.listened()), [
    'company-info', 'connection-status', 'depth-status', 'depth-update', 'luld-connection-status', 'luld-update', 'trade-update']);
  await close();
});

test('init: connected without a symbol reads Connected; a failure is logged and focus goes to the symbol', async () => {
  let r = await rig.open({ state: { connected: true } });
  assert.equal(await r.page.locator('#status-text').textContent(), 'Connected');
  await r.close();
  r = await rig.open({ replies: { get_state: { err: 'no state' } } });
  assert.equal(await r.page.evaluate(() => document.activeElement.id), 'symbol-input');
  assert.ok(r.consoleErrors.some((m) => m.startsWith('init failed:') && m.includes('no state')), r.consoleErrors.join('|'));
  await r.close();
});

test('check boxes send their commands; LULD off hides the bar', async () => {
  const { page, close } = await rig.open();
  await page.click('#stats-checkbox');
  assert.equal(await page.locator('#stats-bar').evaluate((e) => getComputedStyle(e).display), 'none');
  assert.equal(await page.locator('#volume-bar').evaluate((e) => getComputedStyle(e).display), 'none');
  await page.click('#stats-checkbox');
  assert.equal(await page.locator('#volume-bar').evaluate((e) => getComputedStyle(e).display), 'flex');
  await page.click('#aot-checkbox');
  await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 5.25, limit_down: 0.5, indicator: null });
  assert.deepEqual(Object.values(await texts(page, ['luld-up', 'luld-down'])), ['5.25', '0.5000']);
  assert.equal(await page.locator('#luld-bar').isVisible(), true);
  await page.click('#luld-checkbox');
  await page.click('#luld-checkbox');
  assert.equal(await page.locator('#luld-bar').isVisible(), false);
  assert.deepEqual(Object.values(await texts(page, ['luld-up', 'luld-down'])), ['--', '--']);
  const sent = (await allCalls(page)).filter((c) => c.name.startsWith('set_'));
  assert.deepEqual(sent, [
    { name: 'set_stats_visible', args: { visible: false } },
    { name: 'set_stats_visible', args: { visible: true } },
    { name: 'set_always_on_top', args: { enabled: true } },
    { name: 'set_luld_enabled', args: { enabled: true } },
    { name: 'set_luld_enabled', args: { enabled: false } },
  ]);
  await close();
});

test('LULD connection status, and the depth-status bar', async () => {
  const { page, close } = await rig.open();
  await emit(page, 'luld-connection-status', { connected: true });
  assert.equal(await page.locator('#luld-dot').getAttribute('class'), 'luld-dot connected');
  await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 5, limit_down: 4, indicator: null });
  await emit(page, 'luld-connection-status', { connected: false });
  assert.equal(await page.locator('#luld-dot').getAttribute('class'), 'luld-dot disconnected');
  assert.equal(await page.locator('#luld-bar').isVisible(), false);
  assert.equal(await page.locator('#luld-up').textContent(), '--');

  const warning = 'Depth "delayed"\nretrying';
  await emit(page, 'depth-status', warning);
  assert.equal(await page.locator('#depth-status-bar').textContent(), warning);
  assert.equal(await page.locator('#depth-status-bar').getAttribute('class'), '');
  await emit(page, 'depth-status', '');
  assert.equal(await page.locator('#depth-status-bar').getAttribute('class'), 'hidden');
  assert.equal(await page.locator('#depth-status-bar').textContent(), '');
  await emit(page, 'depth-status', 'again');
  await emit(page, 'depth-status', null);
  assert.equal(await page.locator('#depth-status-bar').getAttribute('class'), 'hidden');
  await emit(page, 'company-info', { long_name: 'Solo Inc', industry: '', category: '' });
  assert.equal(await page.locator('#company-info').textContent(), 'Solo Inc');
  await close();
});
