#pragma once

// The two readers behind decode_l2_envelope, apart, so tests and the fuzzer can hold them
// against each other.

#include <cstdint>
#include <optional>
#include <span>

#include "orvanta/l2_types.hpp"

namespace orvanta::l2_detail {

/// The one-pass reader of the common shape: true and `out` filled, or false (for whatever
/// reason, `out` then unspecified) and the exact reader has to run.
bool decode_fast(std::span<const std::uint8_t> bytes, L2Envelope& out);

/// The reader whose order of checks decides which error a message reports.
std::optional<DecodeError> decode_exact(std::span<const std::uint8_t> bytes, L2Envelope& out);

}  // namespace orvanta::l2_detail
