#include "orvanta/l2_types.hpp"

namespace orvanta {

std::optional<DecodeError> decode_l2_envelope(std::span<const std::uint8_t>, L2Envelope&) {
  return DecodeError{"decoder not built yet"};
}

#ifdef __cpp_lib_expected
std::expected<L2Envelope, DecodeError> L2Envelope::decode(std::span<const std::uint8_t> bytes) {
  L2Envelope out;
  if (auto err = decode_l2_envelope(bytes, out)) return std::unexpected(std::move(*err));
  return out;
}
#endif

}  // namespace orvanta
