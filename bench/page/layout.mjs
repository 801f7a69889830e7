// Render plus the layout it forces, frame by frame, for a moving book at depth 50 with three
// exchanges per level on both sides (150 ladder rows), in headless Chromium at the window's
// default size. Each frame runs in its own animation frame, so the browser paints between them
// as it would at the native side's tick. Goal: at most 4 ms at p99.
//
// The book moves the way a live one does: most frames change a few sizes and reorder a level's
// exchanges; now and then the mid price moves a tick and every level shifts, which changes every
// cell of the ladder.
import { startServer, launchBrowser, openPage, depthPayload } from '../../tests/page/harness.mjs';

const FRAMES = Number(process.env.BENCH_FRAMES || 1500);
const WARMUP = 100;
const DEPTH = 50;
const GOAL_MS = 4;

// A fixed seed, so every run times the same frames.
let seed = 0x2545f491;
const rand = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 4294967296;
};
const pick = (n) => Math.floor(rand() * n);

const VENUES = ['ARCA', 'NSDQ', 'EDGX', 'BATS', 'IEX', 'MEMX', 'NYSE', 'EDGA', ''];
const TICK = 0.01;

// Every price level keeps its three exchanges while it is on the book, keyed by price in ticks.
const levels = new Map();
const levelAt = (ticks) => {
  let l = levels.get(ticks);
  if (!l) {
    const start = pick(VENUES.length);
    l = [0, 1, 2].map((j) => [VENUES[(start + 2 * j) % VENUES.length], 100 * (1 + pick(40))]);
    levels.set(ticks, l);
  }
  return l;
};

function frames(count) {
  let bestBid = 4500; // in ticks
  const out = [];
  for (let f = 0; f < count; f++) {
    if (rand() < 0.15) bestBid += rand() < 0.5 ? -1 : 1;
    // A few size changes, each level keeping its exchanges largest first.
    for (let k = 0; k < 6; k++) {
      const l = levelAt(bestBid - 20 + pick(41));
      l[pick(3)][1] = 100 * (1 + pick(40));
      l.sort((a, b) => b[1] - a[1]);
    }
    const side = (first, step) =>
      Array.from({ length: DEPTH }, (_, i) => {
        const ticks = first + step * i;
        const exchanges = levelAt(ticks).map((e) => [e[0], e[1]]);
        return { price: +(ticks * TICK).toFixed(2), total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges };
      });
    const bids = side(bestBid, -1);
    const asks = side(bestBid + 1, 1);
    out.push(depthPayload({
      bids, asks, spread: TICK, best_bid: bids[0].price, best_ask: asks[0].price, update_count: 1000 + f,
      pressure: 0.8 + rand() * 0.4, pressure_z: rand() * 4 - 2, cum100: rand() * 4 - 2, cum20: rand() * 2 - 1,
      cum5: rand() - 0.5, upticks: pick(20), downticks: pick(20), total_volume: 2000000 + 100 * f, vwap: 45.01,
    }));
  }
  return out;
}

const book = frames(WARMUP + FRAMES);

const server = await startServer();
const browser = await launchBrowser();
const { page, close } = await openPage(browser, server.url, { state: { symbol: 'DEMO', connected: true, depth: DEPTH } });

const result = await page.evaluate(async ([book, warmup, viaEvent]) => {
  const body = document.getElementById('book-body');
  const next = () => new Promise((r) => requestAnimationFrame(r));
  const run = async (draw) => {
    const call = [];
    const total = [];
    for (let f = 0; f < book.length; f++) {
      await next();
      const s = performance.now();
      draw(book[f]);
      const m = performance.now();
      void body.offsetHeight;
      const e = performance.now();
      if (f >= warmup) {
        call.push(m - s);
        total.push(e - s);
      }
    }
    const stats = (xs) => {
      xs.sort((x, y) => x - y);
      const pct = (p) => xs[Math.min(xs.length - 1, Math.floor(p * xs.length))];
      return { p50: pct(0.5), p99: pct(0.99), max: xs[xs.length - 1] };
    };
    return { call: stats(call), total: stats(total) };
  };
  const render = await run((d) => renderBook(d.bids, d.asks));
  // The whole "depth-update" handler: ladder, top of book, counters and statistics.
  const event = await run((d) => window.__stand.emit('depth-update', d));
  return { rows: body.rows.length, render, event };
}, [book, WARMUP]);

await close();
await browser.close();
await server.close();

const f = (v) => v.toFixed(2).padStart(6);
console.log(`layout: depth ${DEPTH} x 3 exchanges a side, ${result.rows} rows, ${FRAMES} frames of a moving book, 760 x 450`);
for (const [name, r] of [['renderBook', result.render], ['depth-update', result.event]]) {
  console.log(`  ${name.padEnd(13)} call        p50 ${f(r.call.p50)} ms  p99 ${f(r.call.p99)}  max ${f(r.call.max)}`);
  console.log(`  ${''.padEnd(13)} call+layout p50 ${f(r.total.p50)} ms  p99 ${f(r.total.p99)}  max ${f(r.total.max)}`);
}
console.log(`  goal renderBook+layout <= ${GOAL_MS} ms at p99: ${result.render.total.p99 <= GOAL_MS ? 'met' : 'NOT met'}`);
