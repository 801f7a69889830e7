// Decoding a realistic mix of relay messages: our marker-level reader against msgpack-cxx
// unpacking the same bytes into the same records.

#include <benchmark/benchmark.h>
#include <msgpack.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orvanta/l2_types.hpp"

using namespace orvanta;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;
using Bytes = std::vector<std::uint8_t>;

// Writes a msgpack string header and then its bytes; the length is narrowed to 32 bits, which
// msgpack's string header requires.
void str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Copies the packer's buffer into an owned vector so each message outlives its sbuffer.
Bytes done(const msgpack::sbuffer& buf) { return Bytes(buf.data(), buf.data() + buf.size()); }

// 80 % depth, 15 % trade, 4 % rt_volume, ~1 % contract_info and a 50-row snapshot now and then.
std::vector<Bytes> message_mix(std::size_t n) {
  // A fixed seed means both decoders see exactly the same 4096 messages.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pct(0, 999);
  std::vector<Bytes> out;
  const char* exchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE"};
  for (std::size_t i = 0; i < n; ++i) {
    msgpack::sbuffer buf;
    Packer pk(buf);
    // r runs from 0 to 999: below 800 is depth, 800 to 949 trade, 950 to 989 rt_volume, 990 to 997
    // contract_info, and 998 or 999 a snapshot.
    const int r = pct(rng);
    // rng() % 2000 / 100 gives 0.00 to 19.99, so prices lie between 189.001 and 208.991.
    const double price = 189.0 + static_cast<double>(rng() % 2000) / 100.0 + 0.001;
    if (r < 800) {
      pk.pack_map(9);
      // The comma operator packs each key and its value in one statement; seq is 1000000 + i, so
      // every message has its own number.
      str(pk, "seq"), pk.pack_uint64(1000000 + i);
      str(pk, "type"), str(pk, "depth");
      str(pk, "symbol"), str(pk, "AAPL");
      str(pk, "position"), pk.pack_int32(static_cast<int>(rng() % 50));
      str(pk, "operation"), pk.pack_int32(static_cast<int>(rng() % 3));
      str(pk, "side"), str(pk, rng() % 2 ? "bid" : "ask");
      str(pk, "price"), pk.pack_double(price);
      str(pk, "size"), pk.pack_int64(static_cast<std::int64_t>(rng() % 5000));
      str(pk, "exchange"), str(pk, exchanges[rng() % 6]);
    } else if (r < 950) {
      pk.pack_map(7);
      str(pk, "seq"), pk.pack_uint64(1000000 + i);
      str(pk, "type"), str(pk, "trade");
      str(pk, "symbol"), str(pk, "AAPL");
      str(pk, "time"), str(pk, "2026-12-15T14:30:01.123Z");
      str(pk, "price"), pk.pack_double(price);
      str(pk, "size"), pk.pack_int64(static_cast<std::int64_t>(rng() % 500));
      str(pk, "exchange"), str(pk, exchanges[rng() % 6]);
    } else if (r < 990) {
      pk.pack_map(5);
      str(pk, "seq"), pk.pack_uint64(1000000 + i);
      str(pk, "type"), str(pk, "rt_volume");
      str(pk, "symbol"), str(pk, "AAPL");
      str(pk, "total_volume"), pk.pack_double(12345678.5);
      str(pk, "vwap"), pk.pack_double(price);
    } else if (r < 998) {
      pk.pack_map(6);
      str(pk, "seq"), pk.pack_uint64(1000000 + i);
      str(pk, "type"), str(pk, "contract_info");
      str(pk, "symbol"), str(pk, "AAPL");
      str(pk, "long_name"), str(pk, "APPLE INC");
      str(pk, "industry"), str(pk, "Technology");
      str(pk, "category"), str(pk, "Computers");
    } else {
      pk.pack_map(5);
      str(pk, "seq"), pk.pack_uint64(1000000 + i);
      str(pk, "type"), str(pk, "snapshot");
      str(pk, "symbol"), str(pk, "AAPL");
      // Each side is an array of 25 five-element rows: position, side, price, size and exchange.
      // Bid prices step down by 0.01 per row and ask prices step up.
      for (const char* side : {"bids", "asks"}) {
        str(pk, side);
        pk.pack_array(25);
        for (int k = 0; k < 25; ++k) {
          pk.pack_array(5);
          pk.pack_int32(k);
          str(pk, side[0] == 'b' ? "bid" : "ask");
          pk.pack_double(price + (side[0] == 'b' ? -0.01 : 0.01) * k);
          pk.pack_int64(100 * (k + 1));
          str(pk, exchanges[k % 6]);
        }
      }
    }
    out.push_back(done(buf));
  }
  return out;
}

// Built once on first use, outside the timed loop, and shared by both decode benchmarks.
const std::vector<Bytes>& mix() {
  static const std::vector<Bytes> m = message_mix(4096);
  return m;
}

void BM_DecodeOurs(benchmark::State& state) {
  const auto& msgs = mix();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : msgs) {
      // A failed decode marks the benchmark as skipped, but the loop still runs to the end of the
      // mix.
      auto r = L2Envelope::decode(m);
      benchmark::DoNotOptimize(r);
      if (!r) state.SkipWithError(r.error().text.c_str());
      // Bytes add up across every iteration, so SetBytesProcessed reports total throughput.
      bytes += m.size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeOurs);

// The peer: msgpack-cxx's object model, then the fields copied into the same records.
std::string_view sv(const msgpack::object& o) {
  // The returned view points into the unpacked data; text() copies it into a std::string before
  // the handle is released.
  if (o.type == msgpack::type::STR) return {o.via.str.ptr, o.via.str.size};
  if (o.type == msgpack::type::BIN) return {o.via.bin.ptr, o.via.bin.size};
  throw msgpack::type_error();
}

SnapshotEntry peer_row(const msgpack::object& o) {
  SnapshotEntry e;
  const auto& a = o.via.array;
  // A row needs at least position, side, price and size. The fifth element, exchange, is optional.
  if (o.type != msgpack::type::ARRAY || a.size < 4) throw msgpack::type_error();
  e.position = a.ptr[0].as<std::int32_t>();
  e.side = std::string(sv(a.ptr[1]));
  e.price = a.ptr[2].as<double>();
  e.size = a.ptr[3].as<std::int64_t>();
  if (a.size > 4) e.exchange = std::string(sv(a.ptr[4]));
  return e;
}

std::vector<SnapshotEntry> peer_rows(const msgpack::object& o) {
  std::vector<SnapshotEntry> out;
  if (o.type != msgpack::type::ARRAY) throw msgpack::type_error();
  // Reserving the full array size means push_back never reallocates.
  out.reserve(o.via.array.size);
  for (std::uint32_t i = 0; i < o.via.array.size; ++i) out.push_back(peer_row(o.via.array.ptr[i]));
  return out;
}

// Converts to a default-initialised T, built in its place as our decoder builds its records
// (emplace() would value-initialise, clearing the record's bytes first).
template <class T>
struct Fresh {
  operator T() const {
    T t;
    return t;
  }
};

L2Envelope peer_decode(const Bytes& b) {
  msgpack::object_handle oh =
      msgpack::unpack(reinterpret_cast<const char*>(b.data()), b.size());
  const msgpack::object& o = oh.get();
  // Anything that throws here, or in sv or as<>, leaves peer_decode uncaught and ends the
  // benchmark run.
  if (o.type != msgpack::type::MAP) throw msgpack::type_error();
  const auto& map = o.via.map;
  L2Envelope env;
  std::string_view type;
  // The first pass reads seq and type wherever they sit in the map, so the second pass knows which
  // record to build.
  for (std::uint32_t i = 0; i < map.size; ++i) {
    const auto k = sv(map.ptr[i].key);
    if (k == "seq") env.seq = map.ptr[i].val.as<std::uint64_t>();
    if (k == "type") type = sv(map.ptr[i].val);
  }
  auto text = [](const msgpack::object& v) { return std::string(sv(v)); };
  // Walks the map a second time and hands each key view and its value to f.
  auto each = [&](auto&& f) {
    for (std::uint32_t i = 0; i < map.size; ++i) f(sv(map.ptr[i].key), map.ptr[i].val);
  };
  if (type == "depth") {
    // Fresh converts to the alternative, so the record is built in place, default-initialised
    // rather than zeroed.
    auto& m = env.msg.kind.emplace<L2Message::Depth>(Fresh<L2Message::Depth>{});
    each([&](std::string_view k, const msgpack::object& v) {
      if (k == "symbol") m.symbol = text(v);
      else if (k == "position") m.position = v.as<std::int32_t>();
      else if (k == "operation") m.operation = v.as<std::int32_t>();
      else if (k == "side") m.side = text(v);
      else if (k == "price") m.price = v.as<double>();
      else if (k == "size") m.size = v.as<std::int64_t>();
      else if (k == "exchange") m.exchange = text(v);
    });
  } else if (type == "trade") {
    auto& m = env.msg.kind.emplace<L2Message::Trade>(Fresh<L2Message::Trade>{});
    each([&](std::string_view k, const msgpack::object& v) {
      if (k == "symbol") m.symbol = text(v);
      else if (k == "time") m.time = text(v);
      else if (k == "price") m.price = v.as<double>();
      else if (k == "size") m.size = v.as<std::int64_t>();
      else if (k == "exchange") m.exchange = text(v);
    });
  } else if (type == "rt_volume") {
    auto& m = env.msg.kind.emplace<L2Message::RtVolume>(Fresh<L2Message::RtVolume>{});
    each([&](std::string_view k, const msgpack::object& v) {
      if (k == "symbol") m.symbol = text(v);
      else if (k == "total_volume") m.total_volume = v.as<double>();
      else if (k == "vwap") m.vwap = v.as<double>();
    });
  } else if (type == "contract_info") {
    auto& m = env.msg.kind.emplace<L2Message::ContractInfo>(Fresh<L2Message::ContractInfo>{});
    each([&](std::string_view k, const msgpack::object& v) {
      if (k == "symbol") m.symbol = text(v);
      else if (k == "long_name") m.long_name = text(v);
      else if (k == "industry") m.industry = text(v);
      else if (k == "category") m.category = text(v);
    });
  } else if (type == "snapshot") {
    // bids and asks go through peer_rows, so each snapshot row is checked and copied field by
    // field.
    auto& m = env.msg.kind.emplace<L2Message::Snapshot>(Fresh<L2Message::Snapshot>{});
    each([&](std::string_view k, const msgpack::object& v) {
      if (k == "symbol") m.symbol = text(v);
      else if (k == "bids") m.bids = peer_rows(v);
      else if (k == "asks") m.asks = peer_rows(v);
    });
  }
  // A message whose type matches none of the five branches returns with the envelope's kind left
  // as default-constructed.
  return env;
}

void BM_DecodeMsgpackCxx(benchmark::State& state) {
  const auto& msgs = mix();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : msgs) {
      // Unlike BM_DecodeOurs, no result is checked here; a failure shows up only as a thrown
      // exception.
      auto r = peer_decode(m);
      benchmark::DoNotOptimize(r);
      bytes += m.size();
    }
  }
  // Items are iterations times the mix's 4096 messages, the same count that BM_DecodeOurs reports.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeMsgpackCxx);

}  // namespace

BENCHMARK_MAIN();
