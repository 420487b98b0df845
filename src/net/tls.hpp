#pragma once
// TLS for the listeners and the upstream connections: OpenSSL contexts with
// one set of defaults (TLS 1.2 or later, forward-secret ciphers only for
// 1.2, no compression, no renegotiation), certificates that can be read
// again while connections run on the old ones, a handshake with a time limit,
// and the checks a client makes of a server's certificate.
//
// Nothing here logs: failures come back as values whose text names files
// and reasons, never key material or passwords.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/async.hpp"
#include "util/result.hpp"

namespace vh::net {

namespace ssl = boost::asio::ssl;
using TlsStream = ssl::stream<boost::asio::ip::tcp::socket&>;

// A server's certificate chain and private key, as PEM files.
struct TlsServerFiles {
    std::string cert_file;  // the certificate first, then any intermediates
    std::string key_file;
};

// The server context of one listener. New connections take the current
// context; reload() builds a new one from the files and swaps it in, so
// connections already open keep the one they started with. Thread-safe.
class TlsServerContext {
  public:
    // Fails (files unreadable, key not matching the certificate) with a
    // message naming the file.
    static Result<std::shared_ptr<TlsServerContext>> load(TlsServerFiles files);

    // Reads the files again. On failure the current context stays in use.
    Result<void> reload();

    std::shared_ptr<ssl::context> current() const;
    const TlsServerFiles& files() const { return files_; }

    explicit TlsServerContext(TlsServerFiles files, std::shared_ptr<ssl::context> ctx)
        : files_(std::move(files)), ctx_(std::move(ctx)) {}

  private:
    TlsServerFiles files_;
    mutable std::mutex m_;
    std::shared_ptr<ssl::context> ctx_;
};

// How a client checks the server it reaches.
struct TlsClientOptions {
    // PEM file of the certificate authorities trusted; empty: the system's.
    std::string ca_file;
    // SHA-256 of the server certificate, 64 lower-case hex digits: when set, the certificate must
    // be this one. With a pin and no CA file the pin alone decides (a self-signed server
    // certificate).
    std::optional<std::string> fingerprint;
    // Checked against the certificate's names when the chain is verified.
    std::string host;
};

// A client context for `options` (the CA file is read now).
Result<std::shared_ptr<ssl::context>> make_client_context(const TlsClientOptions& options);

// Runs the handshake on `stream` within `limit`; when the limit passes the
// socket is shut down. For a client, `options` sets the name and pin checks
// (their failure comes back as the error). The error's message is the reason.
Task<Result<void>> handshake(TlsStream& stream, ssl::stream_base::handshake_type type,
                             std::chrono::milliseconds limit,
                             const TlsClientOptions* options = nullptr);

}  // namespace vh::net
