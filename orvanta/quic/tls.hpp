#pragma once

// TLS client settings of a QUIC link: TLS 1.3 only, one ALPN entry, no client certificate, and
// `RelayCertVerifier` checking the server's chain and name before any application data goes out.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvanta/error.hpp"
#include "orvanta/relay_timing.hpp"

namespace orvanta::quic {

struct SignatureScheme {
  std::uint16_t code;          // RFC 8446 code point
  std::string_view name;       // RFC 8446 name
  std::string_view gnutls;     // GnuTLS priority keyword
};

/// Verifies the server certificate as an X.509 path to the trust anchors, valid now, usable for
/// TLS server authentication and matching the target's server name (DNS name, or IP address
/// entries for a literal address). Handshake signatures are verified by GnuTLS itself over the
/// schemes offered here; QUIC carries TLS 1.3 only, so there is no TLS 1.2 path. No state.
class RelayCertVerifier {
 public:
  std::string_view debug_text() const { return "RelayCertVerifier"; }
  /// Returns the failure text, or nothing when the peer's certificate is good for `server_name`.
  Result<void> verify_server_cert(gnutls_session_t session, const std::string& server_name) const;
  /// Offered in this order.
  static std::span<const SignatureScheme> supported_schemes();
  bool requires_raw_public_keys() const { return false; }
};

/// What every connection of one link shares: trust anchors, priorities, ALPN, verifier, and
/// the link's two QUIC timers.
struct ClientConfig {
  std::string alpn;
  RelayCertVerifier verifier;
  std::shared_ptr<gnutls_certificate_credentials_st> credentials;
  std::shared_ptr<gnutls_priority_st> priorities;
  std::chrono::milliseconds idle_timeout = RelayTiming{}.quic_idle_timeout;
  std::chrono::milliseconds handshake_timeout = RelayTiming{}.quic_handshake_timeout;
};

/// Builds the link's TLS settings, with the idle and handshake timeouts from `timing`. The trust
/// anchors come from SSL_CERT_FILE when that is set, else from the system store.
Result<ClientConfig> quic_client_config(std::string_view alpn, const RelayTiming& timing = {});

/// Per-connection TLS state; ngtcp2 finds its connection through `ref`.
struct TlsContext {
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  const ClientConfig* config = nullptr;
  std::string server_name;
  std::string verify_failure;  // set when the verifier refused the peer
};

class TlsSession {
 public:
  TlsSession() = default;
  TlsSession(TlsSession&&) = delete;
  ~TlsSession();

  /// Creates the GnuTLS client session for `ctx` (which must outlive it).
  Result<void> init(TlsContext& ctx);
  gnutls_session_t get() const { return session_; }

 private:
  gnutls_session_t session_ = nullptr;
};

}  // namespace orvanta::quic
