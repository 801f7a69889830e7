/*
 * Sets up GnuTLS as the TLS layer of ngtcp2 client connections. quic_client_config builds the
 * shared part once: trust anchors from SSL_CERT_FILE or the system store, and a priority list
 * limited to TLS 1.3 and the listed signature schemes. TlsSession::init then makes a
 * per-connection session from it with ALPN, SNI and a verify callback. The session pointer is the
 * TlsContext's ngtcp2_crypto_conn_ref, whose user_data is the context, so ngtcp2 finds the
 * connection through conn_of and the callback finds the verifier and server name.
 */
#include "orvanta/quic/tls.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace orvanta::quic {
namespace {

constexpr std::array<SignatureScheme, 11> kSchemes{{
    {0x0401, "rsa_pkcs1_sha256", "SIGN-RSA-SHA256"},
    {0x0501, "rsa_pkcs1_sha384", "SIGN-RSA-SHA384"},
    {0x0601, "rsa_pkcs1_sha512", "SIGN-RSA-SHA512"},
    {0x0403, "ecdsa_secp256r1_sha256", "SIGN-ECDSA-SECP256R1-SHA256"},
    {0x0503, "ecdsa_secp384r1_sha384", "SIGN-ECDSA-SECP384R1-SHA384"},
    {0x0603, "ecdsa_secp521r1_sha512", "SIGN-ECDSA-SECP521R1-SHA512"},
    {0x0804, "rsa_pss_rsae_sha256", "SIGN-RSA-PSS-RSAE-SHA256"},
    {0x0805, "rsa_pss_rsae_sha384", "SIGN-RSA-PSS-RSAE-SHA384"},
    {0x0806, "rsa_pss_rsae_sha512", "SIGN-RSA-PSS-RSAE-SHA512"},
    {0x0807, "ed25519", "SIGN-EdDSA-Ed25519"},
    {0x0808, "ed448", "SIGN-EdDSA-Ed448"},
}};

std::string priority_text() {
  // Compatibility mode is forbidden in QUIC (RFC 9001).
  std::string p = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL";
  // Every signature scheme is first disabled and then each table entry is re-enabled by its GnuTLS
  // name, so the text ends ":-SIGN-ALL:+SIGN-RSA-SHA256:+SIGN-RSA-SHA384" and so on.
  for (const auto& s : kSchemes) p += fmt::format(":+{}", s.gnutls);
  return p;
}

std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

int verify_callback(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* ctx = static_cast<TlsContext*>(ref->user_data);
  // The failure text is kept on the context so the caller can report why verification failed. The
  // nonzero return makes GnuTLS abort the handshake.
  auto ok = ctx->config->verifier.verify_server_cert(session, ctx->server_name);
  if (ok) return 0;
  ctx->verify_failure = ok.error().text;
  return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// ngtcp2's crypto layer calls this to find the connection from the reference stored on the
// session.
ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) { return static_cast<TlsContext*>(ref->user_data)->conn; }

}  // namespace

std::span<const SignatureScheme> RelayCertVerifier::supported_schemes() { return kSchemes; }

Result<void> RelayCertVerifier::verify_server_cert(gnutls_session_t session,
                                                   const std::string& server_name) const {
  // Two checks are passed: the expected name, as an IP address or DNS host name, and the TLS
  // server key purpose.
  gnutls_typed_vdata_st data[2]{};
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(server_name, ec);
  // The address bytes live outside the branch because data[0] points at them until the verify call
  // below.
  std::array<unsigned char, 16> raw{};
  if (!ec) {
    // A literal address is matched against the certificate's IP address entries only.
    data[0].type = GNUTLS_DT_IP_ADDRESS;
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), raw.begin());
      data[0].size = 4;
    } else {
      raw = ip.to_v6().to_bytes();
      data[0].size = 16;
    }
    data[0].data = raw.data();
  } else {
    data[0].type = GNUTLS_DT_DNS_HOSTNAME;
    data[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(server_name.c_str()));
  }
  data[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  data[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));

  unsigned status = 0;
  // A negative rc means verification could not run. Otherwise status is a bit set of reasons, and
  // zero means the certificate passed.
  const int rc = gnutls_certificate_verify_peers(session, data, 2, &status);
  if (rc < 0) return fail(fmt::format("certificate verification failed: {}", gnutls_text(rc)));
  if (status == 0) return {};
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
    return fail("invalid peer certificate");
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  // The printed text is allocated by GnuTLS and freed here once copied; trailing spaces and NUL
  // bytes are then trimmed.
  gnutls_free(out.data);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return fail(fmt::format("invalid peer certificate: {}", text));
}

Result<ClientConfig> quic_client_config(std::string_view alpn, const RelayTiming& timing) {
  ClientConfig config;
  config.alpn = std::string(alpn);
  config.idle_timeout = timing.quic_idle_timeout;
  config.handshake_timeout = timing.quic_handshake_timeout;

  gnutls_certificate_credentials_t cred = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&cred); rc < 0) return fail(gnutls_text(rc));
  // The deleter is attached before the trust anchors load, so the early returns below still free
  // the credentials.
  config.credentials.reset(cred, gnutls_certificate_free_credentials);
  // GnuTLS does not read SSL_CERT_FILE itself; honour it like OpenSSL does.
  const char* file = std::getenv("SSL_CERT_FILE");
  const int loaded = (file != nullptr && *file != '\0')
                         ? gnutls_certificate_set_x509_trust_file(cred, file, GNUTLS_X509_FMT_PEM)
                         : gnutls_certificate_set_x509_system_trust(cred);
  if (loaded < 0) return fail(fmt::format("cannot load trust anchors: {}", gnutls_text(loaded)));

  gnutls_priority_t prio = nullptr;
  const char* where = nullptr;
  const std::string text = priority_text();
  if (int rc = gnutls_priority_init(&prio, text.c_str(), &where); rc < 0) return fail(gnutls_text(rc));
  config.priorities.reset(prio, gnutls_priority_deinit);
  return config;
}

TlsSession::~TlsSession() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

Result<void> TlsSession::init(TlsContext& ctx) {
  ctx.ref.get_conn = conn_of;
  ctx.ref.user_data = &ctx;
  // On failure session_ is reset so the destructor does not deinit it. Later failures leave the
  // session set for the destructor to free.
  if (int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rc < 0) {
    session_ = nullptr;
    return fail(gnutls_text(rc));
  }
  const ClientConfig& config = *ctx.config;
  if (int rc = gnutls_priority_set(session_, config.priorities.get()); rc < 0) return fail(gnutls_text(rc));
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
    return fail("cannot configure the TLS session for QUIC");
  // This must be the conn ref, because verify_callback and the ngtcp2 crypto callbacks cast the
  // session pointer back to it.
  gnutls_session_set_ptr(session_, &ctx.ref);
  if (int rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, config.credentials.get()); rc < 0)
    return fail(gnutls_text(rc));
  gnutls_session_set_verify_function(session_, verify_callback);

  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(config.alpn.data())),
                       static_cast<unsigned>(config.alpn.size())};
  // With ALPN marked mandatory, the handshake fails if the server does not select this protocol.
  if (int rc = gnutls_alpn_set_protocols(session_, &proto, 1, GNUTLS_ALPN_MANDATORY); rc < 0)
    return fail(gnutls_text(rc));

  // SNI carries host names only (RFC 6066).
  boost::system::error_code ec;
  // SNI is set only when the server name does not parse as an IP address.
  boost::asio::ip::make_address(ctx.server_name, ec);
  if (ec) {
    if (int rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, ctx.server_name.data(), ctx.server_name.size());
        rc < 0)
      return fail(gnutls_text(rc));
  }
  return {};
}

}  // namespace orvanta::quic
