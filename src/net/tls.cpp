#include "net/tls.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vh::net {
namespace {

using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// TLS 1.2 suites with forward secrecy and authenticated encryption only;
// TLS 1.3 keeps OpenSSL's own list, which is all of that already.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

std::string reason(const error_code& ec) {
    return ec.message();
}

// The defaults both sides share.
Result<void> apply_defaults(ssl::context& ctx) {
    SSL_CTX* native = ctx.native_handle();
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                    ssl::context::no_compression | ssl::context::single_dh_use);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
        return make_error("TLS settings refused by OpenSSL");
    // An idle connection gives its read and write buffers back (about
    // 34 KiB each) until it has something to send or receive again.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    return {};
}

Result<std::shared_ptr<ssl::context>> build_server_context(const TlsServerFiles& files) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    if (auto r = apply_defaults(*ctx); !r) return r.take_error();
    error_code ec;
    ctx->use_certificate_chain_file(files.cert_file, ec);
    if (ec) return make_error("Cannot use TLS certificate " + files.cert_file, reason(ec));
    ctx->use_private_key_file(files.key_file, ssl::context::pem, ec);
    if (ec) return make_error("Cannot use TLS key " + files.key_file, reason(ec));
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        return make_error("TLS key " + files.key_file + " does not match certificate " +
                          files.cert_file);
    return ctx;
}

std::string hex(const unsigned char* data, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

// SHA-256 of the peer's certificate, or empty when it sent none.
std::string peer_fingerprint(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    const bool ok = X509_digest(cert, EVP_sha256(), md, &len) == 1;
    X509_free(cert);
    return ok ? hex(md, len) : std::string();
}

// What the chain check said, when it said no: the cause an operator acts
// on first (a certificate for another name, out of its validity, or from
// an authority not trusted here), then OpenSSL's own words.
std::string verify_failure(SSL* ssl) {
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    const std::string detail = X509_verify_cert_error_string(result);
    switch (result) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
        case X509_V_ERR_EMAIL_MISMATCH:
            return "host-name mismatch (" + detail + ")";
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CRL_HAS_EXPIRED:
            return "expired (" + detail + ")";
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CRL_NOT_YET_VALID:
            return "not yet valid (" + detail + ")";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
            return "untrusted (" + detail + ")";
        default:
            return detail;
    }
}

// The name or address the server's certificate must hold, checked by
// OpenSSL during the chain check so that a mismatch comes back as its own
// verification result.
bool expect_peer_name(SSL* ssl, const std::string& host) {
    if (host.empty()) return true;
    error_code not_an_address;
    asio::ip::make_address(host, not_an_address);
    if (not_an_address) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        return SSL_set1_host(ssl, host.c_str()) == 1;
    }
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
}

}  // namespace

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(TlsServerFiles files) {
    auto ctx = build_server_context(files);
    if (!ctx) return ctx.take_error();
    return std::make_shared<TlsServerContext>(std::move(files), std::move(ctx).value());
}

Result<void> TlsServerContext::reload() {
    auto ctx = build_server_context(files_);
    if (!ctx) return ctx.take_error();
    std::lock_guard lk(m_);
    ctx_ = std::move(ctx).value();
    return {};
}

std::shared_ptr<ssl::context> TlsServerContext::current() const {
    std::lock_guard lk(m_);
    return ctx_;
}

Result<std::shared_ptr<ssl::context>> make_client_context(const TlsClientOptions& options) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    if (auto r = apply_defaults(*ctx); !r) return r.take_error();
    error_code ec;
    if (!options.ca_file.empty()) {
        ctx->load_verify_file(options.ca_file, ec);
        if (ec) return make_error("Cannot read TLS CA file " + options.ca_file, reason(ec));
    } else if (!options.fingerprint) {
        ctx->set_default_verify_paths(ec);
        if (ec) return make_error("Cannot read the system's CA certificates", reason(ec));
    }
    return ctx;
}

Task<Result<void>> handshake(TlsStream& stream, ssl::stream_base::handshake_type type,
                             std::chrono::milliseconds limit, const TlsClientOptions* options) {
    auto& socket = stream.next_layer();
    SSL* native = stream.native_handle();
    const bool pin_only = options && options->fingerprint && options->ca_file.empty();
    if (options) {
        error_code not_an_address;
        asio::ip::make_address(options->host, not_an_address);
        // Names, not addresses, go into the server name indication.
        if (not_an_address && !options->host.empty())
            SSL_set_tlsext_host_name(native, options->host.c_str());
        if (pin_only) {
            stream.set_verify_mode(ssl::verify_none);
        } else {
            stream.set_verify_mode(ssl::verify_peer);
            if (!expect_peer_name(native, options->host))
                co_return make_error("cannot check the certificate's names against " +
                                     options->host);
        }
    }

    // The limit shuts the socket down, which fails the pending handshake.
    // The flag tells a late timer that the handshake is over; both run on
    // the stream's executor.
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(limit);
    timer.async_wait([watch, &socket](const error_code& ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
    auto [ec] = co_await stream.async_handshake(type, use_tuple);
    watch->done = true;
    timer.cancel();
    if (watch->fired) co_return make_error("handshake timed out");
    if (ec) {
        if (auto why = verify_failure(native); !why.empty())
            co_return make_error("certificate refused: " + why);
        co_return make_error(reason(ec));
    }
    if (options && options->fingerprint) {
        const auto seen = peer_fingerprint(native);
        if (seen != *options->fingerprint)
            co_return make_error("certificate fingerprint " + (seen.empty() ? "(none)" : seen) +
                                 " is not the pinned one");
    }
    co_return Result<void>{};
}

}  // namespace vh::net
