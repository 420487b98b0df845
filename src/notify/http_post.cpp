#include "notify/http_post.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "net/tls.hpp"
#include "util/version.hpp"

namespace vh::notify {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An answer's header larger than this is refused.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

template <class Stream>
Task<PostAnswer> exchange(Stream& stream, const PostRequest& r) {
    PostAnswer answer;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, r.url.target, 11};
    const bool default_port = r.url.port == (r.url.tls ? 443 : 80);
    const std::string host =
        r.url.host.find(':') != std::string::npos ? "[" + r.url.host + "]" : r.url.host;
    req.set(bhttp::field::host, default_port ? host : host + ":" + std::to_string(r.url.port));
    req.set(bhttp::field::user_agent, "volthaven/" + std::string(kVersion));
    req.set(bhttp::field::content_type, r.content_type);
    req.set(bhttp::field::connection, "close");
    for (const auto& [name, value] : r.headers) req.set(name, value);
    req.body() = r.body;
    req.prepare_payload();
    auto [wec, written] = co_await bhttp::async_write(stream, req, use_tuple);
    (void)written;
    if (wec) {
        answer.error = "sending: " + wec.message();
        co_return answer;
    }
    // The buffer's bound keeps each read small, so the body read below
    // stays within kAnswerRead and a little.
    beast::flat_buffer buffer(kHeaderLimit + kAnswerRead);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // No limit from the parser: a Content-Length above it would fail the
    // header, and a 2xx with a large body is still a delivery.
    parser.body_limit(boost::none);
    auto [hec, got] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)got;
    if (hec) {
        answer.error = "reading the answer: " + hec.message();
        co_return answer;
    }
    const auto& head = parser.get();
    answer.status = head.result_int();
    answer.delivered = answer.status >= 200 && answer.status < 300;
    if (answer.status >= 300 && answer.status < 400) {
        auto location = head[bhttp::field::location];
        answer.error = "redirect (" + std::to_string(answer.status) + ") to " +
                       std::string(location.substr(0, 200)) + " not followed";
    } else if (!answer.delivered) {
        answer.error = "HTTP status " + std::to_string(answer.status);
    }
    // The start of the body, then close: the verdict is in the status line,
    // and whatever the body holds (or fails to finish) does not change it.
    while (!parser.is_done() && parser.get().body().size() < kAnswerRead) {
        auto [bec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
        if (bec || n == 0) break;
    }
    if (r.keep_body) {
        answer.body = parser.get().body();
        if (answer.body.size() > kAnswerKept) answer.body.resize(kAnswerKept);
    }
    co_return answer;
}

}  // namespace

Task<PostAnswer> post(Executor ex, PostRequest r) {
    tcp::resolver resolver(ex);
    tcp::socket socket(ex);
    // One limit for the whole exchange: when it passes, the resolver is
    // cancelled and the socket shut, which fails whatever is pending.
    struct Watch {
        bool done = false;
        bool fired = false;
    };
    auto watch = std::make_shared<Watch>();
    asio::steady_timer timer(ex);
    timer.expires_after(r.limit);
    timer.async_wait([watch, &resolver, &socket](const error_code& ec) {
        if (ec || watch->done) return;
        watch->fired = true;
        resolver.cancel();
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    });
    const auto start = std::chrono::steady_clock::now();
    const auto finish = [&](PostAnswer a) {
        watch->done = true;
        timer.cancel();
        if (watch->fired && !a.delivered && a.status == 0)
            a.error = "no answer within " + std::to_string(r.limit.count()) + " ms";
        return a;
    };

    // Named, not temporaries: g++ 12 destroys a temporary that shares a full
    // expression with co_await twice.
    const std::string port_text = std::to_string(r.url.port);
    auto [rec, endpoints] = co_await resolver.async_resolve(r.url.host, port_text, use_tuple);
    if (rec || watch->fired)
        co_return finish({false, 0, "resolving " + r.url.host + ": " + rec.message(), {}});
    if (r.own)
        for (const auto& e : endpoints)
            if (r.own->reaches(e.endpoint().address(), r.url.port))
                co_return finish({false,
                                  0,
                                  r.url.host + " resolves to " +
                                      e.endpoint().address().to_string() +
                                      ", this gateway itself: not sent",
                                  {}});
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
    (void)ep;
    if (cec || watch->fired)
        co_return finish({false,
                          0,
                          "connecting to " + r.url.host + ":" + std::to_string(r.url.port) + ": " +
                              cec.message(),
                          {}});
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!r.url.tls) {
        auto answer = co_await exchange(socket, r);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return finish(std::move(answer));
    }
    net::TlsStream stream(socket, *r.tls);
    net::TlsClientOptions options;
    options.host = r.url.host;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        r.limit - (std::chrono::steady_clock::now() - start));
    auto shaken = co_await net::handshake(stream, net::ssl::stream_base::client,
                                          std::max(left, std::chrono::milliseconds(1)), &options);
    if (!shaken) co_return finish({false, 0, "TLS: " + shaken.error().message, {}});
    auto answer = co_await exchange(stream, r);
    // No TLS close_notify exchange: the receiver has answered, and waiting
    // for its side would only add a round trip.
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    co_return finish(std::move(answer));
}

}  // namespace vh::notify
