// The moving book both page benchmarks draw, as "depth-update" payloads: headless Chromium
// (layout.mjs) and the real window (bench/whole_road/whole_road.py --replay) time the same frames.
//
// Most frames change a few sizes and reorder a level's exchanges; now and then the mid price
// moves a tick and every level shifts, which changes every cell of the ladder. With `churn`,
// levels hold 3 to 6 exchanges and quotes come and go, as in a live feed at thousands of updates
// a second, so the number of rows of a level changes from frame to frame.
//
//   node bench/page/book_frames.mjs COUNT [churn]   prints COUNT frames as JSON
import { fileURLToPath } from 'node:url';

const VENUES = ['ARCA', 'NSDQ', 'EDGX', 'BATS', 'IEX', 'MEMX', 'NYSE', 'EDGA', ''];
const TICK = 0.01;

export function bookFrames(count, { depth = 50, churn = false } = {}) {
  // A fixed seed, so every run times the same frames.
  let seed = 0x2545f491;
  const rand = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 4294967296;
  };
  const pick = (n) => Math.floor(rand() * n);

  // Every price level keeps its exchanges while it is on the book, keyed by price in ticks.
  const levels = new Map();
  const levelAt = (ticks) => {
    let l = levels.get(ticks);
    if (!l) {
      const start = pick(VENUES.length);
      const n = churn ? 3 + pick(4) : 3;
      l = Array.from({ length: n }, (_, j) => [VENUES[(start + 2 * j) % VENUES.length], 100 * (1 + pick(40))]);
      levels.set(ticks, l);
    }
    return l;
  };

  let bestBid = 4500; // in ticks
  const out = [];
  for (let f = 0; f < count; f++) {
    if (rand() < 0.15) bestBid += rand() < 0.5 ? -1 : 1;
    // A few size changes, each level keeping its exchanges largest first.
    for (let k = 0; k < 6; k++) {
      const l = levelAt(bestBid - 20 + pick(41));
      l[pick(l.length)][1] = 100 * (1 + pick(40));
      if (churn && rand() < 0.5) {
        if (l.length < 6 && rand() < 0.5) l.push([VENUES[pick(VENUES.length)], 100 * (1 + pick(40))]);
        else if (l.length > 1) l.splice(pick(l.length), 1);
      }
      l.sort((a, b) => b[1] - a[1]);
    }
    const side = (first, step) =>
      Array.from({ length: depth }, (_, i) => {
        const ticks = first + step * i;
        const exchanges = levelAt(ticks).map((e) => [e[0], e[1]]);
        return { price: +(ticks * TICK).toFixed(2), total_size: exchanges.reduce((a, e) => a + e[1], 0), exchanges };
      });
    const bids = side(bestBid, -1);
    const asks = side(bestBid + 1, 1);
    out.push({
      bids, asks, spread: TICK, best_bid: bids[0].price, best_ask: asks[0].price, update_count: 1000 + f,
      pressure: 0.8 + rand() * 0.4, pressure_z: rand() * 4 - 2, cum100: rand() * 4 - 2, cum20: rand() * 2 - 1,
      cum5: rand() - 0.5, upticks: pick(20), downticks: pick(20), total_volume: 2000000 + 100 * f, vwap: 45.01,
    });
  }
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const count = Number(process.argv[2] || 600);
  process.stdout.write(JSON.stringify(bookFrames(count, { churn: process.argv[3] === 'churn' })));
}
