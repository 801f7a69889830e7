// The ladder's header sits outside its scrolling rows; a scroll bar that takes room must not
// shift the rows' columns against the header's. Scroll bars are shown here, unlike in the other
// page tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { suite, emit, level, depthPayload } from './harness.mjs';

const rig = suite({ showScrollbars: true });

// Far more rows than any window shows: 50 levels, one to three exchanges a side.
function longBook() {
  const venues = ['ARCA', 'NSDQ', 'EDGX', 'BATS', 'IEX'];
  const side = (base, sign) => Array.from({ length: 50 }, (_, i) => level(
    +(base + sign * i * 0.01).toFixed(2),
    ...Array.from({ length: 1 + (i % 3) }, (_, j) => [venues[(i + j) % venues.length], 1000 - j * 100 + i]),
  ));
  return depthPayload({ bids: side(4.52, -1), asks: side(4.53, 1), best_bid: 4.52, best_ask: 4.53, spread: 0.01 });
}

// Scrolls the ladder to `fraction` of its range, lets a frame draw the rows brought into view,
// then takes the header cells' and every visible row's cell edges.
const measure = (page, fraction) => page.evaluate(async (f) => {
  const box = document.getElementById('book-container');
  box.scrollTop = Math.round((box.scrollHeight - box.clientHeight) * f);
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  const edges = (cells) => [...cells].map((c) => {
    const r = c.getBoundingClientRect();
    return [r.left, r.right];
  });
  const view = box.getBoundingClientRect();
  const rows = [...document.querySelectorAll('#book-body tr')].filter((tr) => {
    const r = tr.getBoundingClientRect();
    return r.bottom > view.top && r.top < view.bottom;
  });
  return {
    barRoom: box.offsetWidth - box.clientWidth,
    scrolls: box.scrollHeight > box.clientHeight,
    scrollTop: box.scrollTop,
    header: edges(document.querySelectorAll('#book-fixed-table th')),
    rows: rows.map((tr) => ({ index: tr.rowIndex, cells: edges(tr.cells) })),
  };
}, fraction);

const COLUMNS = ['bid size', 'bid exch', 'bid', 'sep', 'ask', 'ask exch', 'ask size'];

// Every header cell's left and right edge within 1 px of its column's cell in every row shown;
// a failure names each column's largest offset.
function assertLinedUp(m, where) {
  assert.equal(m.header.length, 7, where);
  assert.ok(m.rows.length >= 5, `${where}: only ${m.rows.length} rows in view`);
  const worst = COLUMNS.map(() => 0);
  for (const row of m.rows) {
    assert.equal(row.cells.length, 7, `${where}, row ${row.index}`);
    row.cells.forEach(([left, right], i) => {
      const [hl, hr] = m.header[i];
      worst[i] = Math.max(worst[i], Math.abs(left - hl), Math.abs(right - hr));
    });
  }
  const report = COLUMNS.map((c, i) => `${c} ${worst[i].toFixed(1)}`).join(', ');
  assert.ok(worst.every((o) => o <= 1), `${where}: px off per column: ${report}`);
}

for (const viewport of [{ width: 760, height: 450 }, { width: 1280, height: 900 }]) {
  const size = `${viewport.width}x${viewport.height}`;

  test(`ladder header lines up with its rows, scrolled or not, at ${size}`, async () => {
    const { page, close } = await rig.open({ viewport, state: { depth: 50 } });
    await emit(page, 'depth-update', longBook());

    const top = await measure(page, 0);
    // Without room taken by the scroll bar this test could not see a shift.
    assert.ok(top.scrolls, `${size}: the ladder does not scroll`);
    assert.ok(top.barRoom > 0, `${size}: the scroll bar takes no room`);
    assertLinedUp(top, `${size}, top`);

    const half = await measure(page, 0.5);
    assert.ok(half.scrollTop > 0, `${size}: the ladder did not scroll`);
    assertLinedUp(half, `${size}, half way`);

    // A ladder that fits needs no scroll bar, and its columns still line up.
    const six = Array.from({ length: 6 }, (_, i) => [level(4.52 - i / 100, ['ARCA', 100]), level(4.53 + i / 100, ['IEX', 200])]);
    await emit(page, 'depth-update', depthPayload({ bids: six.map((l) => l[0]), asks: six.map((l) => l[1]) }));
    const short = await measure(page, 0);
    assert.equal(short.scrolls, false, `${size}: six rows scroll`);
    assertLinedUp(short, `${size}, six rows`);
    await close();
  });
}
