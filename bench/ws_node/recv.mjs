// The Node `ws` client of the WebSocket receive benchmark: subscribes like the relay client, then
// only counts the binary frames of one flood and reads each one's send stamp (CLOCK_REALTIME,
// nanoseconds: the last 8 bytes of the message). Prints {"event":"ready"} once subscribed and
// one JSON result after the flood (over once no frame has come for the quiet time).
//   node recv.mjs URL EXPECTED QUIET_MS
import { WebSocket } from 'ws';

const [url, expectedText, quietText] = process.argv.slice(2);
const expected = Number(expectedText);
const quietMs = Number(quietText ?? 500);

const delays = new BigInt64Array(expected);
let count = 0;
let first = 0n;
let last = 0n;
let cpuFirst = null;
let lastSeen = Date.now() + 10000;

// hrtime is monotonic: anchor it once to the wall clock, which the peer stamps with.
const wallOffset = BigInt(Math.round((performance.timeOrigin + performance.now()) * 1e6)) - process.hrtime.bigint();

const ws = new WebSocket(url, { perMessageDeflate: false });
ws.on('open', () => {
  ws.send(JSON.stringify({ action: 'subscribe', symbol: 'AAPL' }), () => {
    console.log(JSON.stringify({ event: 'ready' }));
  });
});
ws.on('message', (data, isBinary) => {
  if (!isBinary) return;
  const now = process.hrtime.bigint();
  if (count === 0) {
    first = now;
    cpuFirst = process.cpuUsage();
  }
  last = now;
  if (count < expected && data.length >= 8) delays[count] = now + wallOffset - data.readBigUInt64BE(data.length - 8);
  count++;
  lastSeen = Date.now();
});
ws.on('error', (e) => {
  console.error(String(e));
  process.exit(1);
});

const watchdog = setInterval(() => {
  if (Date.now() - lastSeen <= quietMs) return;
  clearInterval(watchdog);
  const cpu = cpuFirst ? process.cpuUsage(cpuFirst) : { user: 0, system: 0 };
  const got = delays.subarray(0, Math.min(count, expected)).sort();
  const at = (p) => (got.length ? Number(got[Math.floor(p * (got.length - 1))]) : 0);
  console.log(JSON.stringify({
    event: 'result',
    received: count,
    seconds: Number(last - first) / 1e9,
    cpu_seconds: (cpu.user + cpu.system) / 1e6,
    p50_ns: at(0.5),
    p99_ns: at(0.99),
  }));
  ws.close();
  ws.once('close', () => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
}, 50);
