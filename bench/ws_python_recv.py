#!/usr/bin/python3
"""The python websockets client of the WebSocket receive benchmark: subscribes like the relay
client, then only counts the binary frames of one flood and reads each one's send stamp
(CLOCK_REALTIME, nanoseconds: the last 8 bytes of the message). Prints {"event": "ready"} once
subscribed and one JSON result after the flood (over once no frame has come for the quiet time).
    ws_python_recv.py URL EXPECTED QUIET_MS
"""

import asyncio
import json
import sys
import time

import websockets


async def main():
    url, expected, quiet = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) / 1e3
    delays = []
    count = 0
    first = last = 0
    cpu_first = 0.0
    last_seen = time.monotonic() + 10  # none at all for 10 s: the flood never came
    async with websockets.connect(url, compression=None, max_size=None, max_queue=None,
                                  ping_interval=None) as ws:
        await ws.send(json.dumps({"action": "subscribe", "symbol": "AAPL"}, separators=(",", ":")))
        print(json.dumps({"event": "ready"}), flush=True)

        async def watchdog():
            while time.monotonic() - last_seen <= quiet:
                await asyncio.sleep(0.05)
            await ws.close()

        dog = asyncio.ensure_future(watchdog())
        async for data in ws:
            if not isinstance(data, bytes):
                continue
            now = time.monotonic_ns()
            if count == 0:
                first = now
                cpu_first = time.process_time()
            last = now
            last_seen = now / 1e9
            if len(data) >= 8 and len(delays) < expected:
                delays.append(time.time_ns() - int.from_bytes(data[-8:], "big"))
            count += 1
        await dog
    cpu = time.process_time() - cpu_first if count else 0.0
    delays.sort()
    at = lambda p: delays[int(p * (len(delays) - 1))] if delays else 0
    print(json.dumps({"event": "result", "received": count, "seconds": (last - first) / 1e9,
                      "cpu_seconds": cpu, "p50_ns": at(0.5), "p99_ns": at(0.99)}), flush=True)


asyncio.run(main())
