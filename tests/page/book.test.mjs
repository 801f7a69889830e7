import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, emit, texts, ladder, level, depthPayload } from './harness.mjs';

const rig = suite();
const SEP = '\u2502';

test('a level takes as many rows as its longer exchange list, prices on its first row', async () => {
  const { page, close } = await rig.open();
  const bids = [level(4.52, ['ARCA', 500], ['', 300], ['EDGX', 100]), level(4.51, ['IEX', 200])];
  const asks = [level(4.53, ['NSDQ', 900])];
  await emit(page, 'depth-update', depthPayload({ bids, asks }));
  assert.deepEqual(await ladder(page), [
    ['price-color-0', '500', 'ARCA', '4.52', SEP, '4.53', 'NSDQ', '900'],
    ['price-color-0', '300', 'L1', '', SEP, '', '', ''],
    ['price-color-0', '100', 'EDGX', '', SEP, '', '', ''],
    ['price-color-1', '200', 'IEX', '4.51', SEP, '', '', ''],
  ]);
  const cellClasses = await page.evaluate(() => [...document.querySelector('#book-body tr').cells].map((c) => c.className));
  assert.deepEqual(cellClasses.filter((c) => /size|price/.test(c)), ['bid-size', 'bid-price', 'ask-price', 'ask-size']);
  await close();
});

test('palette cycles past six levels; a level without exchanges still takes one row', async () => {
  const { page, close } = await rig.open();
  const bids = Array.from({ length: 8 }, (_, i) => level(10 - i, ['ARCA', 100]));
  const asks = [level(11, ['IEX', 5]), level(0.5)];
  await emit(page, 'depth-update', depthPayload({ bids, asks }));
  const rows = await ladder(page);
  assert.deepEqual(rows.map((r) => r[0]), [0, 1, 2, 3, 4, 5, 0, 1].map((i) => 'price-color-' + i));
  assert.deepEqual(rows[1].slice(4), [SEP, '0.5000', '', '']);
  assert.deepEqual(rows[7], ['price-color-1', '100', 'ARCA', '3.00', SEP, '', '', '']);
  // A later update replaces the whole body.
  await emit(page, 'depth-update', depthPayload({ bids: [], asks: [level(2, ['X', 1])] }));
  assert.deepEqual(await ladder(page), [['price-color-0', '', '', '', SEP, '2.00', 'X', '1']]);
  await close();
});

// What the ladder must show for one update, written out from the rules above.
function expectedLadder(bids, asks) {
  const rows = [];
  for (let i = 0; i < Math.max(bids.length, asks.length); i++) {
    const b = bids[i];
    const a = asks[i];
    const n = Math.max(1, b ? b.exchanges.length : 0, a ? a.exchanges.length : 0);
    for (let s = 0; s < n; s++) {
      const be = b?.exchanges[s];
      const ae = a?.exchanges[s];
      rows.push(['price-color-' + (i % 6), be ? String(be[1]) : '', be ? be[0] || 'L1' : '',
        b && s === 0 ? b.price.toFixed(2) : '', SEP, a && s === 0 ? a.price.toFixed(2) : '',
        ae ? ae[0] || 'L1' : '', ae ? String(ae[1]) : '']);
    }
  }
  return rows;
}

test('a moving book: after every update the ladder is what that update alone shows', async () => {
  const { page, close } = await rig.open();
  // Levels come and go and change their exchange counts from one update to the next, so rows
  // are added and removed in the middle of the ladder as well as at its end.
  let seed = 7;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const side = (count, base, step) => Array.from({ length: count }, (_, i) =>
    level(base + step * i, ...Array.from({ length: rand(5) }, (_, k) => [['ARCA', 'NSDQ', ''][(i + k) % 3], 100 * (1 + rand(9))])));
  for (let u = 0; u < 40; u++) {
    const bids = side(rand(13), 20 - rand(3) * 0.01, -0.01);
    const asks = side(rand(13), 20.01 + rand(3) * 0.01, 0.01);
    await emit(page, 'depth-update', depthPayload({ bids, asks }));
    assert.deepEqual(await ladder(page), expectedLadder(bids, asks), `update ${u}`);
  }
  await close();
});

test('depth-update fills the top of book, the spread and the counters', async () => {
  const ids = ['tob-bid', 'tob-ask', 'tob-spread', 'spread-display', 'update-count'];
  const { page, close } = await rig.open();
  await emit(page, 'depth-update', depthPayload({ best_bid: 4.5, best_ask: 0.75, spread: 0.01, update_count: 77 }));
  assert.deepEqual(Object.values(await texts(page, ids)), ['4.50', '0.7500', '0.0100', 'Spread: $0.0100', 'Updates: 77']);
  await emit(page, 'depth-update', depthPayload({ best_bid: null, best_ask: 3, spread: null, update_count: 78 }));
  assert.deepEqual(Object.values(await texts(page, ids)), ['--', '3.00', '--', 'Spread: --', 'Updates: 78']);
  await close();
});
