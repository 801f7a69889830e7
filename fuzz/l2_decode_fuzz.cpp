// Feeds arbitrary bytes to the relay message decoder. Besides the sanitizers' checks: the
// one-pass reader takes only messages the exact reader takes, with the same record; a message
// that decodes is written again (msgpack-cxx) and must decode to the same record; and bytes
// after a decodable message must not change it.

#include <msgpack.hpp>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "orvanta/l2_types.hpp"
#include "orvanta/wire/decode.hpp"

using namespace orvanta;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

void str(Packer& pk, const std::string& s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
// Always a float 64 (msgpack-cxx's pack_double turns integral values into integers and casts
// values near 2^64 out of range).
void f64(Packer& pk, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  char b[9] = {static_cast<char>(0xcb)};
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  pk.pack_bin_body(b, 9);  // writes the bytes as they are
}

void row(Packer& pk, const SnapshotEntry& r) {
  pk.pack_array(5);
  pk.pack_int32(r.position);
  str(pk, r.side);
  f64(pk, r.price);
  pk.pack_int64(r.size);
  str(pk, r.exchange);
}

void rows(Packer& pk, const std::vector<SnapshotEntry>& rs) {
  pk.pack_array(static_cast<std::uint32_t>(rs.size()));
  for (const auto& r : rs) row(pk, r);
}

struct Writer {
  Packer& pk;
  std::uint64_t seq;
  void head(const char* type, std::uint32_t fields, const std::string& symbol) {
    pk.pack_map(fields + 3);
    str(pk, "seq");
    pk.pack_uint64(seq);
    str(pk, "type");
    str(pk, type);
    str(pk, "symbol");
    str(pk, symbol);
  }
  void operator()(const L2Message::Depth& m) {
    head("depth", 6, m.symbol);
    str(pk, "position"), pk.pack_int32(m.position);
    str(pk, "operation"), pk.pack_int32(m.operation);
    str(pk, "side"), str(pk, m.side);
    str(pk, "price"), f64(pk, m.price);
    str(pk, "size"), pk.pack_int64(m.size);
    str(pk, "exchange"), str(pk, m.exchange);
  }
  void operator()(const L2Message::Trade& m) {
    head("trade", 4, m.symbol);
    str(pk, "time"), str(pk, m.time);
    str(pk, "price"), f64(pk, m.price);
    str(pk, "size"), pk.pack_int64(m.size);
    str(pk, "exchange"), str(pk, m.exchange);
  }
  void operator()(const L2Message::RtVolume& m) {
    head("rt_volume", 2, m.symbol);
    str(pk, "total_volume"), f64(pk, m.total_volume);
    str(pk, "vwap"), f64(pk, m.vwap);
  }
  void operator()(const L2Message::ContractInfo& m) {
    head("contract_info", 3, m.symbol);
    str(pk, "long_name"), str(pk, m.long_name);
    str(pk, "industry"), str(pk, m.industry);
    str(pk, "category"), str(pk, m.category);
  }
  void operator()(const L2Message::Snapshot& m) {
    head("snapshot", 2, m.symbol);
    str(pk, "bids"), rows(pk, m.bids);
    str(pk, "asks"), rows(pk, m.asks);
  }
  void operator()(const L2Message::DepthStatus& m) {
    head("depth_status", 1, m.symbol);
    str(pk, "message"), str(pk, m.message);
  }
  void operator()(const L2Message::Luld& m) {
    head("luld", 3, m.symbol);
    str(pk, "limit_up"), f64(pk, m.limit_up);
    str(pk, "limit_down"), f64(pk, m.limit_down);
    str(pk, "indicator");
    if (m.indicator)
      str(pk, *m.indicator);
    else
      pk.pack_nil();
  }
};

std::string encode(const L2Envelope& e) {
  msgpack::sbuffer buf;
  Packer pk(buf);
  std::visit(Writer{pk, e.seq}, e.msg.kind);
  return std::string(buf.data(), buf.size());
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The one-pass reader may only take what the exact reader takes, with the same record.
  L2Envelope fast, exact;
  const bool took = l2_detail::decode_fast({data, size}, fast);
  const bool exact_ok = !l2_detail::decode_exact({data, size}, exact);
  if (took && (!exact_ok || encode(fast) != encode(exact))) std::abort();

  L2Envelope first;
  if (decode_l2_envelope({data, size}, first)) return 0;

  // Equal records have equal canonical forms (NaN payloads included, as bytes).
  const std::string canonical = encode(first);
  L2Envelope again;
  if (auto err = decode_l2_envelope(bytes_of(canonical), again)) std::abort();
  if (encode(again) != canonical) std::abort();

  std::string padded(reinterpret_cast<const char*>(data), size);
  padded += "\xc1\xdf\xff";
  L2Envelope trailing;
  if (decode_l2_envelope(bytes_of(padded), trailing) || encode(trailing) != canonical)
    std::abort();
  return 0;
}
