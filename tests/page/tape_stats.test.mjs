import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, emit, texts, depthPayload } from './harness.mjs';

const rig = suite();

const tape = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#tas-body tr')].map((tr) => [tr.className, ...[...tr.cells].map((c) => c.textContent)]));

const trade = (price, i = 0, exchange = 'ARCA') => ({ time: `09:30:${String(i % 60).padStart(2, '0')}.123`, price, size: 100 + i, exchange });

test('the tape: flat first trade, up and down against the last price, newest on top', async () => {
  const { page, close } = await rig.open();
  for (const [i, p] of [4.5, 4.5, 4.51, 4.49, 0.5].entries()) await emit(page, 'trade-update', trade(p, i, i === 2 ? '' : 'ARCA'));
  assert.deepEqual(await tape(page), [
    ['tas-down', '09:30:04.123', '0.5000', '104', 'ARCA'],
    ['tas-down', '09:30:03.123', '4.49', '103', 'ARCA'],
    ['tas-up', '09:30:02.123', '4.51', '102', ''],
    ['tas-flat', '09:30:01.123', '4.50', '101', 'ARCA'],
    ['tas-flat', '09:30:00.123', '4.50', '100', 'ARCA'],
  ]);
  const priceCell = await page.locator('#tas-body tr:first-child td:nth-child(2)').getAttribute('class');
  assert.equal(priceCell, 'tas-down');
  await close();
});

test('the 201st trade pushes the oldest row out', async () => {
  const { page, close } = await rig.open();
  await page.evaluate(() => {
    for (let i = 0; i < 201; i++) window.__stand.emit('trade-update', { time: 't' + i, price: 10 + i / 100, size: i, exchange: 'X' });
  });
  const rows = await tape(page);
  assert.equal(rows.length, 200);
  assert.equal(rows[0][1], 't200');
  assert.equal(rows[199][1], 't1');
  await close();
});

test('a connect clears the tape and the statistics, and its first trade is flat', async () => {
  const { page, close } = await rig.open();
  await emit(page, 'trade-update', trade(5));
  await emit(page, 'depth-update', depthPayload({ pressure: 2, total_volume: 5000, vwap: 5 }));
  await page.fill('#symbol-input', 'abat');
  await page.press('#symbol-input', 'Enter');
  assert.equal(await page.locator('#tas-body tr').count(), 0);
  const t = await texts(page, ['stat-pressure', 'stat-vol', 'stat-vwap']);
  assert.deepEqual(Object.values(t), ['--', '--', '--']);
  assert.equal(await page.locator('#stat-pressure').getAttribute('class'), 'stat-value');
  await emit(page, 'trade-update', trade(6));
  assert.equal((await tape(page))[0][0], 'tas-flat');
  await close();
});

test('statistics colour thresholds and signs', async () => {
  const { page, close } = await rig.open();
  const ids = ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks'];
  // [payload fields, expected texts, expected colour per cell: + bull, - bear, 0 none]
  const cases = [
    [{ pressure: 1.06, pressure_z: 1.01, cum100: 0.51, cum20: 0, cum5: -0.51, upticks: 5, downticks: 2 },
      ['1.06', '+1.01', '+0.5', '+0.0', '-0.5', '\u21915 \u21932'], ['+', '+', '+', '0', '-', '+']],
    [{ pressure: 1.05, pressure_z: 1, cum100: 0.5, cum20: -0.5, cum5: 0.04, upticks: 4, downticks: 2 },
      ['1.05', '+1.00', '+0.5', '-0.5', '+0.0', '\u21914 \u21932'], ['0', '0', '0', '0', '0', '0']],
    [{ pressure: 0.94, pressure_z: -1.2, cum100: -3.25, cum20: 0.6, cum5: 0, upticks: 0, downticks: 3 },
      ['0.94', '-1.20', '-3.3', '+0.6', '+0.0', '\u21910 \u21933'], ['-', '-', '-', '+', '0', '-']],
    [{ pressure: 0.95, pressure_z: null, cum100: 0, cum20: 0, cum5: 0, upticks: 2, downticks: 4 },
      ['0.95', '--', '+0.0', '+0.0', '+0.0', '\u21912 \u21934'], ['0', '0', '0', '0', '0', '0']],
  ];
  const colour = { '+': 'stat-value stat-bull', '-': 'stat-value stat-bear', 0: 'stat-value' };
  for (const [fields, want, cols] of cases) {
    await emit(page, 'depth-update', depthPayload(fields));
    assert.deepEqual(Object.values(await texts(page, ids)), want, JSON.stringify(fields));
    const got = await page.evaluate((l) => l.map((id) => document.getElementById(id).className), ids);
    assert.deepEqual(got, cols.map((c) => colour[c]), JSON.stringify(fields));
  }
  await close();
});

test('volume and VWAP change only for figures above zero', async () => {
  const { page, close } = await rig.open();
  const read = async () => Object.values(await texts(page, ['stat-vol', 'stat-vwap']));
  await emit(page, 'depth-update', depthPayload({ total_volume: 0, vwap: 0 }));
  assert.deepEqual(await read(), ['--', '--']);
  await emit(page, 'depth-update', depthPayload({ total_volume: 1500, vwap: 0.25 }));
  assert.deepEqual(await read(), ['2K', '0.2500']);
  await emit(page, 'depth-update', depthPayload({ total_volume: 0, vwap: 0 }));
  assert.deepEqual(await read(), ['2K', '0.2500']);
  await close();
});
