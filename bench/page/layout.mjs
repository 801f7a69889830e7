// Render plus the layout it forces, frame by frame, for a moving book at depth 50 with three
// exchanges per level on both sides (150 ladder rows), in headless Chromium at the window's
// default size. Each frame runs in its own animation frame, so the browser paints between them
// as it would at the native side's tick. Goal: at most 4 ms at p99.
//
// The frames are bench/page/book_frames.mjs's moving book; BENCH_BOOK=churn draws its churning
// variant (3 to 6 exchanges a level, quotes coming and going).
import { startServer, launchBrowser, openPage } from '../../tests/page/harness.mjs';
import { bookFrames } from './book_frames.mjs';

const FRAMES = Number(process.env.BENCH_FRAMES || 600);
const WARMUP = 60;
const DEPTH = 50;
const GOAL_MS = 4;
const CHURN = process.env.BENCH_BOOK === 'churn';

const book = bookFrames(WARMUP + FRAMES, { depth: DEPTH, churn: CHURN });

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
