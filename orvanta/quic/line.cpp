/*
 * Builds and checks the lines of the authentication exchange: the request as one JSON line, a
 * UTF-8 check for reply lines, and key masking for error texts. authenticate writes the request,
 * reads one reply line and judges it with auth_accepted.
 */
#include "orvanta/quic/line.hpp"

#include <nlohmann/json.hpp>

#include "orvanta/json_text.hpp"
#include "orvanta/utf8.hpp"

namespace orvanta::quic {

Result<void> check_utf8(std::string_view bytes) {
  if (utf8::valid(bytes)) return {};
  return fail("invalid utf-8 sequence in reply line");
}

std::string auth_line(const std::optional<std::string>& api_key) {
  nlohmann::ordered_json j;
  j["action"] = "auth";
  j["api_key"] = api_key.value_or("");
  return json_line(j);
}

// An empty key returns the text untouched, which also stops find from matching at every position.
// Each search resumes past the three-character mask, so "a KEY b KEY" becomes "a *** b ***".
std::string without_key(std::string text, std::string_view api_key) {
  if (api_key.empty()) return text;
  for (auto at = text.find(api_key); at != std::string::npos; at = text.find(api_key, at + 3))
    text.replace(at, api_key.size(), "***");
  return text;
}

rt::Awaitable<Result<void>> authenticate(BiStream& stream, const std::optional<std::string>& api_key,
                                         std::string_view rejected) {
  const std::string line = auth_line(api_key);
  auto written = co_await stream.send.write_all(line);
  if (!written) co_return written;
  auto reply = co_await read_line(stream.recv);
  if (!reply) co_return std::unexpected(reply.error());
  if (!auth_accepted(*reply))
    co_return fail(fmt::format("{}{}", rejected, without_key(std::move(*reply), api_key.value_or(""))));
  co_return Result<void>{};
}

}  // namespace orvanta::quic
