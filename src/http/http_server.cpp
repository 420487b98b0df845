// The HTTP server's one translation unit that compiles Beast: the connection
// coroutine (connection.hpp) instantiated for TCP and TLS over TCP, the parts
// of it that are no templates, and the listener it runs under. Responses are
// serialised by hand into one header buffer and written together with the
// body (the response's own or a shared rendered one) in a single gathered
// write.
#include "http/http_server.hpp"

#include <boost/beast/http/error.hpp>
#include <ctime>

#include "http/connection.hpp"
#include "net/listener.hpp"
#include "net/tls.hpp"

namespace vh::http {
namespace connection {
namespace {

std::string_view reason_phrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Unknown";
    }
}

}  // namespace

std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local char buf[64];
    thread_local std::size_t len = 0;
    const std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached_second = now;
    }
    return {buf, len};
}

ConnectionHeader connection_header(bool keep_alive, unsigned http_version) {
    if (!keep_alive) return ConnectionHeader::close;
    return http_version == 10 ? ConnectionHeader::keep_alive : ConnectionHeader::none;
}

void serialize_head(std::string& head, const Response& res, ConnectionHeader connection) {
    head.clear();
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += reason_phrase(res.status);
    head += "\r\n";
    if (!res.content_type.empty()) {
        head += "Content-Type: ";
        head += res.content_type;
        head += "\r\n";
    }
    if (res.allow_get_head) head += "Allow: GET, HEAD\r\n";
    if (res.allow_post) head += "Allow: POST\r\n";
    head += "Content-Length: ";
    head += std::to_string(res.body_text().size());
    head += "\r\nDate: ";
    head += http_date();
    head += "\r\n";
    if (connection == ConnectionHeader::close)
        head += "Connection: close\r\n";
    else if (connection == ConnectionHeader::keep_alive)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
}

std::optional<std::string_view> first_header(const bhttp::request<bhttp::string_body>& req,
                                             std::string_view name) {
    for (const auto& field : req)
        if (iequals_ascii(field.name_string(), name)) return field.value();
    return std::nullopt;
}

std::optional<unsigned> parse_error_status(const error_code& ec) {
    if (ec == bhttp::error::header_limit) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return {};
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
    return {};  // timeout, reset, cancellation: nobody to answer
}

Task<void> serve_tls(const Setup& setup, const std::shared_ptr<Wire<tcp::socket>>& wire,
                     net::Connection& conn) {
    // The context of the moment: a reload replaces it for later
    // connections, this one keeps it.
    const auto ctx = setup.https->context->current();
    net::TlsStream stream(wire->socket, *ctx);
    // The handshake waits on the client as a request does: at the
    // connection cap a client that stalls in it may be closed.
    conn.set_idle(true);
    error_code ignored;
    const auto peer = wire->socket.remote_endpoint(ignored);
    auto shaken = co_await net::handshake(stream, net::ssl::stream_base::server,
                                          setup.https->handshake_timeout);
    auto& failures = *setup.https->failures;
    if (shaken) {
        if (auto line = failures.succeeded()) log::handlers().warn("{}", *line);
        co_await serve_requests(setup, wire, stream, conn);
    } else if (!conn.stopping()) {
        if (auto line = failures.failed(net::endpoint_text(peer), shaken.error().message))
            log::handlers().warn("{}", *line);
    }
}

}  // namespace connection

Result<std::shared_ptr<net::Server>> bind_http_server(Executor ex, const std::string& host,
                                                      std::uint16_t port,
                                                      std::shared_ptr<Router> router,
                                                      HttpLimits limits, ExecutorPicker connections,
                                                      std::optional<HttpsOptions> https) {
    net::ListenerOptions options;
    options.logger = &log::handlers();
    options.accept_failure_level = spdlog::level::warn;
    options.accept_failure_text = "HTTP accept failed";
    options.connection_executor = std::move(connections);
    auto setup = std::make_shared<const connection::Setup>(
        connection::Setup{std::move(router), limits, std::move(https)});
    net::Listener::Handler handler = [setup](asio::ip::tcp::socket socket,
                                             net::Connection& conn) -> Task<void> {
        return connection::serve_http_client(setup, std::move(socket), conn);
    };
    return net::Server::bind(std::move(ex), host, port, "Failed to bind HTTP server on",
                             std::move(options), std::move(handler));
}

}  // namespace vh::http
