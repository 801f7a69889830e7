import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { suite, emit, text, classes, level, depthPayload, outDir } from './harness.mjs';

const rig = suite();

const style = (page, sel, prop) =>
  page.locator(sel).first().evaluate((el, p) => getComputedStyle(el)[p], prop);

test('an empty page shows the empty value everywhere', async () => {
  const { page, close } = await rig.open();
  const figures = ['#stat-pressure', '#stat-zscore', '#stat-cum100', '#stat-cum20', '#stat-cum5',
    '#stat-ticks', '#stat-vol', '#stat-vwap', '#tob-bid', '#tob-spread', '#tob-ask', '#luld-up', '#luld-down'];
  for (const id of figures) assert.equal(await text(page, id), '--', id);
  assert.equal(await text(page, '#spread-display'), 'Spread: --');
  assert.equal(await text(page, '#update-count'), 'Updates: 0');
  assert.equal(await text(page, '#status-text'), 'Disconnected');
  assert.equal(await classes(page, '#status-dot'), 'disconnected');
  assert.equal(await style(page, '#status-dot', 'backgroundColor'), 'rgb(220, 50, 50)');
  assert.equal(await page.locator('#book-body tr').count(), 0);
  assert.equal(await page.locator('#tas-body tr').count(), 0);
  assert.equal(await text(page, '#version-badge'), 'v0.1.0 (1a2b3c4d)');
  assert.equal(await page.title(), 'vqL2');
  // The ladder header and its rows share one seven-column plan.
  const headers = await page.locator('#book-fixed-table th').allTextContents();
  assert.deepEqual(headers, ['Size', 'Exch', 'Bid', '', 'Ask', 'Exch', 'Size']);
  await close();
});

test('hidden bars take no room until shown', async () => {
  const { page, close } = await rig.open();
  const height = (sel) => page.locator(sel).evaluate((el) => el.getBoundingClientRect().height);
  assert.equal(await height('#luld-bar'), 0);
  assert.equal(await height('#depth-status-bar'), 0);
  await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 5.5, limit_down: 4.5, indicator: null });
  await emit(page, 'depth-status', 'Depth feed delayed');
  assert.ok((await height('#luld-bar')) > 0);
  assert.ok((await height('#depth-status-bar')) > 0);
  await close();
});

test('ladder cells are black on their level colour, top of book green and red', async () => {
  const { page, close } = await rig.open();
  const palette = ['rgb(47, 151, 85)', 'rgb(56, 94, 199)', 'rgb(199, 170, 37)',
    'rgb(160, 56, 151)', 'rgb(37, 161, 179)', 'rgb(199, 94, 47)'];
  const bids = palette.map((_, i) => level(10 - i / 100, ['ARCA', 100]));
  await emit(page, 'depth-update', depthPayload({ bids, best_bid: 10, best_ask: 10.01 }));
  for (let i = 0; i < palette.length; i++) {
    const cell = `#book-body tr:nth-child(${i + 1}) td.bid-price`;
    assert.equal(await style(page, cell, 'backgroundColor'), palette[i], `level ${i}`);
    assert.equal(await style(page, cell, 'color'), 'rgb(0, 0, 0)');
  }
  assert.equal(await style(page, '#tob-bid', 'color'), 'rgb(0, 200, 80)');
  assert.equal(await style(page, '#tob-ask', 'color'), 'rgb(220, 50, 50)');
  assert.equal(await style(page, 'body', 'backgroundColor'), 'rgb(14, 14, 14)');
  // Header cells line up with the ladder's columns.
  const lefts = (sel) => page.locator(sel).evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
  assert.deepEqual(await lefts('#book-body tr:first-child td'), await lefts('#book-fixed-table th'));
  await close();
});

// A realistic screen for a person to compare with the style list; written to the build folder.
test('screenshot of a filled page', async () => {
  const { page, close } = await rig.open({ state: { symbol: 'ABAT', connected: true } });
  await emit(page, 'connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
  await emit(page, 'company-info', { long_name: 'American Battery Technology Co', industry: 'Industrials', category: 'Metals & Mining' });
  const venues = ['ARCA', 'NSDQ', 'EDGX', 'BATS', 'IEX', 'MEMX', 'NYSE'];
  const bids = [];
  const asks = [];
  for (let i = 0; i < 10; i++) {
    const n = 1 + (i % 3);
    const ex = (k) => Array.from({ length: n + k }, (_, j) => [venues[(i + j * 2 + k) % venues.length], (n + k - j) * 300 + i * 10]);
    bids.push(level(+(4.52 - i * 0.01).toFixed(2), ...ex(0)));
    asks.push(level(+(4.53 + i * 0.01).toFixed(2), ...ex(i % 2)));
  }
  bids[0].exchanges.push(['', 100]);
  bids[0].total_size += 100;
  await emit(page, 'depth-update', depthPayload({
    bids, asks, spread: 0.01, best_bid: 4.52, best_ask: 4.53, update_count: 1842,
    pressure: 1.12, pressure_z: -1.4, cum100: 2.3, cum20: -0.2, cum5: -0.8, upticks: 9, downticks: 3,
    total_volume: 2345678, vwap: 4.4871,
  }));
  await emit(page, 'luld-update', { symbol: 'ABAT', limit_up: 4.98, limit_down: 4.07, indicator: null });
  await emit(page, 'luld-connection-status', { connected: true });
  const tape = [4.51, 4.52, 4.52, 4.53, 4.52, 4.51, 4.53, 4.54, 4.53, 4.53, 4.52, 4.54];
  for (const [i, price] of tape.entries()) {
    await emit(page, 'trade-update', { time: `14:31:${String(10 + i).padStart(2, '0')}`, price, size: 100 * (1 + (i % 4)), exchange: i % 5 === 4 ? '' : venues[i % venues.length] });
  }
  fs.mkdirSync(outDir, { recursive: true });
  const file = path.join(outDir, 'page-filled.png');
  await page.screenshot({ path: file });
  assert.ok(fs.statSync(file).size > 10000);
  await page.locator('#settings-btn').click();
  await page.locator('#settings-overlay:not(.hidden)').waitFor();
  await page.screenshot({ path: path.join(outDir, 'page-settings.png') });
  await close();
});
