// One POST against receivers written here: a 2xx is a delivery whatever
// its body weighs (a large one, an endless one), only the start of the body
// is read, every delivery says it is one, and a URL that reaches the
// gateway's own listener is never connected to.
#include "notify/http_post.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "support/run_task.hpp"

using namespace vh;
using namespace vh::notify;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

namespace {

// Accepts one connection, reads the request's head, sends `head` and then
// `body_bytes` of body in pieces (0: none) until the client goes away.
class Receiver {
  public:
    Receiver(std::string head, std::size_t body_bytes)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this, head = std::move(head), body_bytes] { serve(head, body_bytes); }) {}
    ~Receiver() {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::string request() const {
        std::lock_guard lk(mu_);
        return request_;
    }

  private:
    void serve(const std::string& head, std::size_t body_bytes) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::string got;
        boost::asio::read_until(s, boost::asio::dynamic_buffer(got), "\r\n\r\n", ec);
        {
            std::lock_guard lk(mu_);
            request_ = got;
        }
        boost::asio::write(s, boost::asio::buffer(head), ec);
        const std::string piece(16 * 1024, 'x');
        for (std::size_t sent = 0; !ec && sent < body_bytes; sent += piece.size())
            boost::asio::write(s, boost::asio::buffer(piece), ec);
    }

    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    const std::uint16_t port_ = acceptor_.local_endpoint().port();
    mutable std::mutex mu_;
    std::string request_;
    std::thread thread_;
};

PostRequest request_to(std::uint16_t port) {
    PostRequest r;
    r.url = parse_url("http://127.0.0.1:" + std::to_string(port) + "/hook").value();
    r.content_type = "application/json";
    r.headers.emplace_back(std::string(kNotificationHeader), "1");
    r.body = "{}";
    r.limit = 10s;
    r.keep_body = true;
    return r;
}

}  // namespace

TEST(HttpPost, AnyTwoHundredIsADeliveryWhateverItsBody) {
    constexpr std::size_t kMiB = 1024 * 1024;
    struct Case {
        const char* what;
        std::string head;
        std::size_t body_bytes;
        bool delivered;
        unsigned status;
    } cases[] = {
        {"1 MiB with its length", "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", kMiB, true,
         200},
        // Would run for as long as the time limit if it were read to the end.
        {"endless, without a length", "HTTP/1.1 202 Accepted\r\nConnection: close\r\n\r\n",
         512 * kMiB, true, 202},
        {"a failure with a large body", "HTTP/1.1 500 Oops\r\nContent-Length: 1048576\r\n\r\n",
         kMiB, false, 500},
    };
    for (const auto& c : cases) {
        Receiver rx(c.head, c.body_bytes);
        boost::asio::io_context io;
        const auto start = std::chrono::steady_clock::now();
        auto answer = test::run_task(io, post(io.get_executor(), request_to(rx.port())));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(answer.delivered, c.delivered) << c.what << ": " << answer.error;
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.body, std::string(kAnswerKept, 'x')) << c.what;
        EXPECT_LT(took, 5s) << c.what;
        EXPECT_NE(rx.request().find("\r\nX-VoltHaven-Notification: 1\r\n"), std::string::npos)
            << rx.request();
    }
}

TEST(HttpPost, NeverConnectsToTheGatewayItself) {
    boost::asio::io_context io;
    tcp::acceptor own(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    Settings settings;
    settings.server.port = own.local_endpoint().port();
    auto request = request_to(settings.server.port);
    request.url.host = "localhost";  // a name: it is what it resolves to that counts
    request.own = std::make_shared<const OwnListeners>(settings);
    auto answer = test::run_task(io, post(io.get_executor(), request));
    EXPECT_FALSE(answer.delivered);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_NE(answer.error.find("this gateway itself"), std::string::npos) << answer.error;
    own.non_blocking(true);
    tcp::socket s(io);
    boost::system::error_code ec;
    own.accept(s, ec);
    EXPECT_EQ(ec, boost::asio::error::would_block) << "a connection was made";
}
