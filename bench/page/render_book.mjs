// renderBook at depth 50 with 3 exchanges per level on both sides, in headless Chromium.
// Goal: at most 2 ms per call. Prints the mean over a batch and per-call percentiles, for
// the call alone and with the layout that the next frame would do.
import { startServer, launchBrowser, openPage, level } from '../../tests/page/harness.mjs';

const CALLS = Number(process.env.BENCH_CALLS || 2000);
const GOAL_MS = 2;

const venues = ['ARCA', 'NSDQ', 'EDGX', 'BATS', 'IEX', 'MEMX'];
const side = (base, step) =>
  Array.from({ length: 50 }, (_, i) =>
    level(+(base + step * i).toFixed(2), ...[0, 1, 2].map((j) => [venues[(i + j) % venues.length], 900 - 300 * j + i])));
const bids = side(45.0, -0.01);
const asks = side(45.01, 0.01);

const server = await startServer();
const browser = await launchBrowser();
const { page, close } = await openPage(browser, server.url);

const result = await page.evaluate(([b, a, n]) => {
  const run = (withLayout) => {
    for (let i = 0; i < 200; i++) renderBook(b, a);
    const each = [];
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const s = performance.now();
      renderBook(b, a);
      if (withLayout) void document.getElementById('book-body').offsetHeight;
      each.push(performance.now() - s);
    }
    const total = performance.now() - t0;
    each.sort((x, y) => x - y);
    const pct = (p) => each[Math.min(each.length - 1, Math.floor(p * each.length))];
    return { mean: total / n, p50: pct(0.5), p99: pct(0.99), max: each[each.length - 1] };
  };
  const call = run(false);
  const layout = run(true);
  return { rows: document.querySelectorAll('#book-body tr').length, call, layout };
}, [bids, asks, CALLS]);

await close();
await browser.close();
await server.close();

const f = (v) => v.toFixed(3).padStart(7);
console.log(`renderBook depth 50 x 3 exchanges, ${result.rows} rows, ${CALLS} calls (timer resolution ~0.1 ms)`);
for (const [name, r] of [['call', result.call], ['call+layout', result.layout]]) {
  console.log(`  ${name.padEnd(12)} mean ${f(r.mean)} ms  p50 ${f(r.p50)}  p99 ${f(r.p99)}  max ${f(r.max)}`);
}
console.log(`  goal <= ${GOAL_MS} ms per call: ${result.call.mean <= GOAL_MS ? 'met' : 'NOT met'}`);
