// Render plus the layout it forces, frame by frame, for a moving book at depth 50 with three
// exchanges per level on both sides (150 ladder rows), in headless Chromium at the window's
// default size. Each frame runs in its own animation frame, so the browser paints between them
// as it would at the native side's tick. Goal: at most 4 ms at p99.
//
// The book moves the way a live one does: most frames change a few sizes and reorder a level's
// exchanges; now and then the mid price moves a tick and every level shifts, which changes every
// cell of the ladder.
//
// BENCH_BOOK=churn: levels hold 3 to 6 exchanges and quotes come and go, as in a live feed at
// thousands of updates a second, so the number of rows of a level changes from frame to frame.
import { startServer, launchBrowser, openPage, depthPayload } from '../../tests/page/harness.mjs';

const FRAMES = Number(process.env.BENCH_FRAMES || 600);
const WARMUP = 60;
const DEPTH = 50;
const GOAL_MS = 4;
const CHURN = process.env.BENCH_BOOK === 'churn';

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
    const count = CHURN ? 3 + pick(4) : 3;
    l = Array.from({ length: count }, (_, j) => [VENUES[(start + 2 * j) % VENUES.length], 100 * (1 + pick(40))]);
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
      l[pick(l.length)][1] = 100 * (1 + pick(40));
      if (CHURN && rand() < 0.5) {
        if (l.length < 6 && rand() < 0.5) l.push([VENUES[pick(VENUES.length)], 100 * (1 + pick(40))]);
        else if (l.length > 1) l.splice(pick(l.length), 1);
      }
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

const [WIDTH, HEIGHT] = (process.env.BENCH_VIEWPORT || '760x450').split('x').map(Number);
const server = await startServer();
const browser = await launchBrowser();
const { page, close } = await openPage(browser, server.url, {
  viewport: { width: WIDTH, height: HEIGHT },
  state: { symbol: 'DEMO', connected: true, depth: DEPTH },
});
await page.evaluate((b) => { window.__book = b; }, book);

// Each frame is one animation-frame callback: draw, then read a height to force the layout.
// Wall time comes from the page's clock; the callback's thread time, which a busy machine
// inflates far less, from the browser's trace.
const pass = async (viaEvent) => {
  await browser.startTracing(undefined, { categories: ['devtools.timeline'] });
  const wall = await page.evaluate(([viaEvent, warmup]) => new Promise((done) => {
    const body = document.getElementById('book-body');
    const book = window.__book;
    const out = { call: [], total: [] };
    let f = 0;
    const step = () => {
      const d = book[f];
      const s = performance.now();
      if (viaEvent) window.__stand.emit('depth-update', d);
      else renderBook(d.bids, d.asks);
      const m = performance.now();
      void body.offsetHeight;
      const e = performance.now();
      if (f >= warmup) {
        out.call.push(m - s);
        out.total.push(e - s);
      }
      if (++f < book.length) requestAnimationFrame(step);
      else done(out);
    };
    requestAnimationFrame(step);
  }), [viaEvent, WARMUP]);
  const trace = JSON.parse((await browser.stopTracing()).toString());
  const frames = trace.traceEvents.filter((e) => e.name === 'FireAnimationFrame' && e.ph === 'X' && e.tdur !== undefined);
  const cpu = frames.sort((a, b) => a.ts - b.ts).slice(-FRAMES).map((e) => e.tdur / 1000);
  return { ...wall, cpu, rows: await page.evaluate(() => document.getElementById('book-body').rows.length) };
};
const render = await pass(false);
// The whole "depth-update" handler: ladder, top of book, counters and statistics.
const event = await pass(true);

await close();
await browser.close();
await server.close();

const stats = (xs) => {
  xs = [...xs].sort((x, y) => x - y);
  const pct = (p) => xs[Math.min(xs.length - 1, Math.floor(p * xs.length))];
  return { p50: pct(0.5), p99: pct(0.99), max: xs[xs.length - 1] };
};
const f = (v) => v.toFixed(2).padStart(6);
const line = (label, xs) => {
  const r = stats(xs);
  return `  ${label.padEnd(31)} p50 ${f(r.p50)} ms  p99 ${f(r.p99)}  max ${f(r.max)}`;
};
console.log(`layout: depth ${DEPTH}, ${CHURN ? '3-6 exchanges a level, quotes coming and going' : '3 exchanges a side'}, ${render.rows} rows, ${FRAMES} frames of a moving book, ${WIDTH} x ${HEIGHT}`);
for (const [name, r] of [['renderBook', render], ['depth-update', event]]) {
  console.log(line(`${name} call`, r.call));
  console.log(line(`${name} call+layout`, r.total));
  if (r.cpu.length === FRAMES) console.log(line(`${name} call+layout (cpu)`, r.cpu));
}
const p99 = stats(render.total).p99;
console.log(`  goal renderBook+layout <= ${GOAL_MS} ms at p99: ${p99 <= GOAL_MS ? 'met' : 'NOT met'} (wall clock; a loaded machine inflates it)`);
