#pragma once
// One session per configured upstream NUT server. It owns the connection
// (connect, login, reconnect, time limits) and the queue of requests behind
// it; callers take a turn, run their exchanges through it and never see a
// socket. Failures come back as errors with an upstream::Errc code.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ups.hpp"
#include "net/tls.hpp"
#include "upstream/codec.hpp"
#include "upstream/error.hpp"
#include "util/async.hpp"
#include "util/async_lock.hpp"
#include "util/result.hpp"

namespace vh::upstream {

struct Timeouts {
    std::chrono::milliseconds connect{5000};
    // One exchange: each write, and each whole reply.
    std::chrono::milliseconds exchange{10000};
};

// STARTTLS towards a server: never; when the server offers it (an ERR
// reply goes on in plain text); or always (no credentials or requests
// without it).
enum class StartTls { off, opportunistic, required };

// Where a server is and how to log in to it.
struct ServerAddress {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    StartTls starttls = StartTls::off;
    // How its certificate is checked once TLS has started (`host` is
    // filled in from above when empty).
    net::TlsClientOptions tls;
};

class Session {
  public:
    Session(Executor ex, ServerAddress address, Timeouts timeouts = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& host() const { return address_.host; }
    std::uint16_t port() const { return address_.port; }
    // Whether the session holds a connection now. It does not probe it: a
    // connection the server closed counts until an exchange fails on it.
    bool connected() const { return connected_.load(std::memory_order_relaxed); }
    // Whether the server left a request unanswered past its time limit and
    // has not answered since: callers that must not wait ask the cache
    // instead. Any thread.
    bool stalled() const { return stalled_.load(std::memory_order_relaxed); }
    // When a request last went unanswered past its time limit (the epoch of
    // the steady clock when none has). Any thread.
    std::chrono::steady_clock::time_point last_time_limit_failure() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(
            last_time_limit_failure_.load(std::memory_order_relaxed)));
    }

    // Exclusive use of the session for a sequence of exchanges; the next
    // request in the queue gets its turn when this one is destroyed.
    class Turn {
      public:
        // Connects and logs in unless connected. A connection whose login was
        // rejected stays open and counts as connected.
        Task<Result<void>> ensure_connected();
        // Drops the connection and opens a new one, as ensure_connected.
        Task<Result<void>> reconnect();
        void disconnect();
        bool connected() const { return session_->conn_ != nullptr; }

        Task<Result<std::vector<std::string>>> list_ups();
        Task<Result<UpsVariables>> list_vars(std::string_view ups);
        // LIST VAR for each unit, the requests sent ahead of the replies (in
        // batches). One result per unit, in order; a unit the server answers
        // with ERR does not stop the others, but a broken connection ends
        // the list with its error (and the connection is dropped).
        Task<std::vector<Result<UpsVariables>>> list_vars(const std::vector<std::string>& units);
        // Sends a request line made for a client of the emulator and returns
        // the server's reply as it is (an ERR reply is a reply, not a failure).
        Task<Result<PassedReply>> pass_on(std::string line);

      private:
        friend class Session;
        Turn(Session* s, AsyncMutex::Guard g) : session_(s), guard_(std::move(g)) {}
        Session* session_;
        AsyncMutex::Guard guard_;
    };

    // Waits behind the requests queued before this one. When the server left
    // a request ahead unanswered past a time limit meanwhile, this one fails
    // at once with that error instead of waiting out the limit in its turn.
    Task<Result<Turn>> take_turn();

  private:
    struct Conn;
    Executor ex_;
    ServerAddress address_;
    Timeouts timeouts_;
    AsyncMutex mutex_;
    std::shared_ptr<Conn> conn_;
    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> time_limit_failures_{0};
    std::optional<Error> unanswered_;   // the latest time-limit failure, until the server answers
    std::atomic<bool> stalled_{false};  // unanswered_ is set, for other threads
    std::atomic<std::chrono::steady_clock::rep> last_time_limit_failure_{0};
    std::shared_ptr<net::ssl::context> tls_context_;  // made at the first STARTTLS

    Error time_limit_failure(Error e);
    void answered();  // the server answered: it is not stalled
    void disconnect();
    Task<Result<void>> connect();
    Task<Result<void>> start_tls();
    Task<Result<void>> login();
    Task<Result<void>> ensure_connected();
    // Sends one request line and reads its reply through the codec.
    Task<Result<Reply>> exchange(std::function<std::string(ClientCodec&)> start);
    Task<Result<void>> send(Conn& c, std::string_view requests);
    // Reads the reply of the exchange the codec has started.
    Task<Result<Reply>> receive(Conn& c);
};

}  // namespace vh::upstream
