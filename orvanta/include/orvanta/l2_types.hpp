#pragma once

// Relay market-data messages and the feed records that do not belong to the book.

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include <version>

// libstdc++ 12 hides std::expected from clang 14 (the fuzz build); everything but the
// std::expected face of the decoder stays usable there.
#ifdef __cpp_lib_expected
#include <expected>
#endif

namespace orvanta {

// Every member of the records below is a class or has an initialiser: the decoder builds them
// by default-initialisation, so a plain scalar without one would be left undefined.

/// One trade print.
struct TradeUpdate {
  std::string time;  // as the producer formats it
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when the feed gives none
};

/// The day's running totals; a figure of 0.0 or less (or NaN) is not carried by this update.
struct RtVolumeUpdate {
  double total_volume = 0.0;
  double vwap = 0.0;
};

/// The company's descriptive texts.
struct CompanyDetails {
  std::string long_name;
  std::string industry;
  std::string category;
};

/// None: the producer found no details for the company.
using CompanyInfo = std::optional<CompanyDetails>;

/// One row of a relay snapshot.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;  // empty when absent
};

/// The seven kinds of relay message payload (also reachable as `L2Message::Depth` etc.).
namespace l2 {

struct Depth {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};
struct Trade {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
};
struct RtVolume {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
};
struct ContractInfo {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
};
struct Snapshot {
  std::string symbol;
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
};
struct DepthStatus {
  std::string symbol;
  std::string message;
};
struct Luld {
  std::string symbol;
  double limit_up = 0.0;
  double limit_down = 0.0;
  std::optional<std::string> indicator;
};

}  // namespace l2

/// One relay message's payload: a tagged union of seven kinds (wire key "type").
struct L2Message {
  using Depth = l2::Depth;
  using Trade = l2::Trade;
  using RtVolume = l2::RtVolume;
  using ContractInfo = l2::ContractInfo;
  using Snapshot = l2::Snapshot;
  using DepthStatus = l2::DepthStatus;
  using Luld = l2::Luld;

  /// Alternatives in tag-index order: "depth" = 0 ... "luld" = 6.
  using Kind = std::variant<Depth, Trade, RtVolume, ContractInfo, Snapshot, DepthStatus, Luld>;
  Kind kind;
};

/// Why a message could not be decoded; only ever logged.
struct DecodeError {
  std::string text;
  friend std::ostream& operator<<(std::ostream& os, const DecodeError& e) { return os << e.text; }
};

/// One relay message: its sequence number and its payload (whose keys share the map with "seq").
struct L2Envelope {
  std::uint64_t seq = 0;
  L2Message msg;

  // Provided, so that value-initialising an envelope (std::expected does, for every message)
  // does not first clear its bytes; the empty Depth is built from its member defaults too.
  L2Envelope() noexcept : msg{L2Message::Kind(std::in_place_index<0>, L2Message::Depth{})} {}
  L2Envelope(std::uint64_t seq_, L2Message msg_) : seq(seq_), msg(std::move(msg_)) {}

#ifdef __cpp_lib_expected
  /// Decodes the MessagePack map at the start of `bytes` (bytes after it are ignored).
  /// The result owns its texts and lists. No side effects; any thread.
  static std::expected<L2Envelope, DecodeError> decode(std::span<const std::uint8_t> bytes);
#endif
};

/// The decoder behind `L2Envelope::decode`, in a form without std::expected: fills `out` and
/// returns nothing on success, or returns the error (then `out` is unspecified).
std::optional<DecodeError> decode_l2_envelope(std::span<const std::uint8_t> bytes, L2Envelope& out);

}  // namespace orvanta
