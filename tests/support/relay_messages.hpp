/*
 * Builds relay market-data messages as msgpack maps and returns their bytes as std::string. Each
 * builder first calls head, which writes the map header with its own field count plus three and
 * the seq, type and symbol entries (the symbol always "ABAT"), then appends its own key-value
 * pairs to the same buffer. The count each builder passes to head must equal the pairs it writes,
 * or the map is malformed.
 */
#pragma once

// Relay market-data messages, written with msgpack-cxx, for tests that drive a real peer.

#include <cstdint>
#include <string>
#include <string_view>

#include <msgpack.hpp>

namespace test_support::relay_msg {

using Packer = msgpack::packer<msgpack::sbuffer>;

// A string header with the length, then the raw bytes; lengths are cast to 32 bits.
inline void str(Packer& pk, std::string_view s) {
  pk.pack_str(static_cast<std::uint32_t>(s.size()));
  pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
// Float 64 bytes written by hand: msgpack-cxx writes integral doubles as integers.
inline void f64(Packer& pk, double v) { pk.pack_double(v); }

// Map size is fields + 3 for the three common keys; depth passes 6 and writes six more pairs, a
// map of 9 entries.
inline void head(std::uint64_t seq, std::string_view type, std::uint32_t fields, msgpack::sbuffer& buf) {
  Packer pk(buf);
  pk.pack_map(fields + 3);
  str(pk, "seq");
  pk.pack_uint64(seq);
  str(pk, "type");
  str(pk, type);
  str(pk, "symbol");
  str(pk, "ABAT");
}

inline std::string depth(std::uint64_t seq, std::int32_t position, std::string_view side, double price,
                         std::int64_t size, std::string_view exchange, std::int32_t operation = 1) {
  msgpack::sbuffer buf;
  head(seq, "depth", 6, buf);
  // A second packer on the same buffer appends after what head wrote.
  Packer pk(buf);
  str(pk, "position");
  pk.pack_int32(position);
  str(pk, "operation");
  pk.pack_int32(operation);
  str(pk, "side");
  str(pk, side);
  str(pk, "price");
  f64(pk, price);
  str(pk, "size");
  pk.pack_int64(size);
  str(pk, "exchange");
  str(pk, exchange);
  return {buf.data(), buf.size()};
}

inline std::string trade(std::uint64_t seq, std::string_view time, double price, std::int64_t size,
                         std::string_view exchange) {
  msgpack::sbuffer buf;
  head(seq, "trade", 4, buf);
  Packer pk(buf);
  str(pk, "time");
  str(pk, time);
  str(pk, "price");
  f64(pk, price);
  str(pk, "size");
  pk.pack_int64(size);
  str(pk, "exchange");
  str(pk, exchange);
  return {buf.data(), buf.size()};
}

inline std::string rt_volume(std::uint64_t seq, double total_volume, double vwap) {
  msgpack::sbuffer buf;
  head(seq, "rt_volume", 2, buf);
  Packer pk(buf);
  str(pk, "total_volume");
  f64(pk, total_volume);
  str(pk, "vwap");
  f64(pk, vwap);
  return {buf.data(), buf.size()};
}

inline std::string contract_info(std::uint64_t seq, std::string_view long_name, std::string_view industry,
                                 std::string_view category) {
  msgpack::sbuffer buf;
  head(seq, "contract_info", 3, buf);
  Packer pk(buf);
  str(pk, "long_name");
  str(pk, long_name);
  str(pk, "industry");
  str(pk, industry);
  str(pk, "category");
  str(pk, category);
  return {buf.data(), buf.size()};
}

inline std::string depth_status(std::uint64_t seq, std::string_view message) {
  msgpack::sbuffer buf;
  head(seq, "depth_status", 1, buf);
  Packer pk(buf);
  str(pk, "message");
  str(pk, message);
  return {buf.data(), buf.size()};
}

// Three fields: both limits as float64 and a fixed indicator "A".
inline std::string luld(std::uint64_t seq, double limit_up, double limit_down) {
  msgpack::sbuffer buf;
  head(seq, "luld", 3, buf);
  Packer pk(buf);
  str(pk, "limit_up");
  f64(pk, limit_up);
  str(pk, "limit_down");
  f64(pk, limit_down);
  str(pk, "indicator");
  str(pk, "A");
  return {buf.data(), buf.size()};
}

/// A snapshot of one bid and one ask row, as arrays.
inline std::string snapshot(std::uint64_t seq, double bid, std::int64_t bid_size, double ask, std::int64_t ask_size) {
  msgpack::sbuffer buf;
  // Two fields, "bids" and "asks", each an array holding one five-item row: position 0, the side
  // name, price, size and the exchange "SNAP"; the map has 5 entries.
  head(seq, "snapshot", 2, buf);
  Packer pk(buf);
  str(pk, "bids");
  pk.pack_array(1);
  pk.pack_array(5);
  pk.pack_int32(0);
  str(pk, "bid");
  f64(pk, bid);
  pk.pack_int64(bid_size);
  str(pk, "SNAP");
  str(pk, "asks");
  pk.pack_array(1);
  pk.pack_array(5);
  pk.pack_int32(0);
  str(pk, "ask");
  f64(pk, ask);
  pk.pack_int64(ask_size);
  str(pk, "SNAP");
  return {buf.data(), buf.size()};
}

}  // namespace test_support::relay_msg
