#!/usr/bin/python3
"""Writes the seed corpus of the decoder fuzzer: valid relay messages of every kind, encoded by
python3-msgpack (run again only to change the seeds)."""
import os
import msgpack

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "l2_decode")
os.makedirs(out, exist_ok=True)
seeds = {
    "depth": {"seq": 1, "type": "depth", "symbol": "AAPL", "position": 3, "operation": 1,
              "side": "bid", "price": 189.25, "size": 300, "exchange": "NSDQ"},
    "depth_no_exchange": {"type": "depth", "seq": 2, "symbol": "AAPL", "position": 0,
                          "operation": 2, "side": "ask", "price": 189.3, "size": 0},
    "trade": {"seq": 3, "type": "trade", "symbol": "AAPL", "time": "2026-12-15T14:30:00.123Z",
              "price": 189.27, "size": 100, "exchange": "ARCA"},
    "rt_volume": {"seq": 4, "type": "rt_volume", "symbol": "AAPL", "total_volume": 12345678.0,
                  "vwap": 188.91},
    "contract_info": {"seq": 5, "type": 3, "symbol": "AAPL", "long_name": "APPLE INC",
                      "industry": "Technology", "category": "Computers"},
    "snapshot": {"seq": 6, "type": "snapshot", "symbol": "AAPL",
                 "bids": [[1, "bid", 189.2, 200, "NSDQ"], {"position": 2, "side": "bid",
                          "price": 189.19, "size": 50}],
                 "asks": [[1, "ask", 189.3, 100]]},
    "depth_status": {"seq": 7, "type": "depth_status", "symbol": "AAPL",
                     "message": "Market depth unavailable"},
    "luld": {"seq": 8, "type": "luld", "symbol": "AAPL", "limit_up": 198.5, "limit_down": 179.6,
             "indicator": None},
}
for name, msg in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(msgpack.packb(msg))
# Fields by position and a bin tag.
with open(os.path.join(out, "positional"), "wb") as f:
    f.write(msgpack.packb({"seq": 9, "type": b"luld", 0: "X", 1: 1.5, 2: 1, 3: "A"},
                          use_bin_type=True))
