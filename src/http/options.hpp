#pragma once
// What bounds an HTTP server's connections, and its HTTPS setting: given to
// bind_http_server (http_server.hpp), kept by each connection
// (connection.hpp).
#include <chrono>
#include <cstddef>
#include <memory>

#include "net/connection_limit.hpp"

namespace vh::net {
class TlsServerContext;
}

namespace vh::http {

struct HttpLimits {
    std::size_t header_limit = 16 * 1024;  // request line and headers
    std::size_t body_limit = 64 * 1024;
    std::chrono::milliseconds idle_timeout{60'000};  // waiting for or reading a request, writing
};

// HTTPS: every connection starts with a TLS handshake on the context's
// current certificate, which must be done within `handshake_timeout`.
struct HttpsOptions {
    std::shared_ptr<net::TlsServerContext> context;
    std::chrono::milliseconds handshake_timeout{10'000};
    // Handshakes that failed, logged at most once per interval with a count.
    std::shared_ptr<net::HandshakeFailures> failures =
        std::make_shared<net::HandshakeFailures>("HTTPS");
};

}  // namespace vh::http
