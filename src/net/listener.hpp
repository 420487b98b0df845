#pragma once
// A TCP listener shared by the HTTP server and the NUT emulator: binding,
// one accept loop, one policy for accept failures, and a stop that lets busy
// connections finish.
//
// Each accepted connection runs as its own coroutine on the executor the
// options pick for it (by default a strand of its own).
// It tells the listener when it is idle (waiting for the next request) and
// how to interrupt its pending I/O; stop() interrupts the idle ones at once,
// busy ones see stopping() after their current reply and end by themselves,
// and drain() interrupts whatever is left when its time limit passes.
#include <spdlog/common.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/connection_limit.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace spdlog {
class logger;
}

namespace vh::net {

using tcp = boost::asio::ip::tcp;

// "127.0.0.1:3493", "[::1]:8080".
std::string endpoint_text(const tcp::endpoint& endpoint);

// What one connection shares with its listener. Every member is used on the
// connection's own strand only.
class Connection {
  public:
    // True once the listener is stopping, or once this connection has been
    // closed to make room at the connection cap: finish the current reply,
    // then end.
    bool stopping() const;
    // Idle: waiting for the start of the next request. An idle connection is
    // interrupted as soon as the listener stops, and at the connection cap
    // one may be closed to admit a newcomer: first the one waiting longest of
    // those that never completed a request (past a short grace), then the
    // one idle longest past a minute of those that did.
    void set_idle(bool idle);
    // The connection completed a request (its reply is written): from now on
    // it keeps its place at the cap until it has been idle for a minute.
    void request_done() {
        if (!served_) mark_served();
    }
    // The client logged in: it is never closed to make room.
    void protect() {
        if (!protected_) mark_protected();
    }
    // How to interrupt the connection's pending I/O (cancel or close its socket).
    void on_interrupt(std::function<void()> interrupt) { interrupt_ = std::move(interrupt); }

    // Made by the listener only (the registry is its own).
    struct Registry;
    Connection(std::shared_ptr<Registry> registry, Executor ex)
        : registry_(std::move(registry)), ex_(std::move(ex)) {}
    void interrupt() {
        if (interrupt_) interrupt_();
    }
    bool idle() const { return idle_; }
    const Executor& executor() const { return ex_; }

  private:
    std::shared_ptr<Registry> registry_;
    Executor ex_;
    friend struct Registry;
    void mark_served();
    void mark_protected();
    std::uint64_t id_ = 0;  // the registry's key
    IdleQueue::Entry idle_entry_;
    bool idle_ = false;
    bool evicted_ = false;
    bool served_ = false;     // completed a request
    bool protected_ = false;  // logged in
    std::function<void()> interrupt_;
};

struct ListenerOptions {
    spdlog::logger* logger = nullptr;  // where accept failures are logged
    spdlog::level::level_enum accept_failure_level = spdlog::level::err;
    std::string accept_failure_text = "Failed to accept connection";  // ": <reason>" follows
    // Pause after a failed accept: out of descriptors and similar errors last
    // a while, and the pause keeps the loop from spinning (and the log from
    // flooding) until they clear.
    std::chrono::milliseconds accept_backoff{100};
    // Concurrent connections; 0: no cap. At the cap a connection is closed
    // to admit the newcomer: the one that has waited longest of those that
    // never completed a request, once it has waited kEvictionGrace; else the
    // one idle longest of those that did, once idle kServedIdleLimit; never
    // one that said it is protected. When none qualifies, the newcomer reads
    // `refusal_reply`, then the end of the stream. Both are logged at warning
    // level as "<refusal_subject>: connection limit of N reached; ..." at most
    // once per ten seconds each.
    std::size_t max_connections = 0;
    // With a cap: the connections one source address may hold (0, or the
    // cap or more: no share).
    // A newcomer from an address at its share takes the place of one of that
    // address's connections, chosen as above, or is refused.
    std::size_t max_per_source = 0;
    // Where each accepted connection runs; empty: a strand of its own on the
    // listener's executor.
    ExecutorPicker connection_executor;
    std::string refusal_reply;
    std::string refusal_subject;
};

class Listener {
  public:
    // Serves one accepted connection; runs on the connection's strand.
    using Handler = std::function<Task<void>(tcp::socket, Connection&)>;

    // Opens, binds and listens on `endpoint`. The error carries the system's
    // reason as its message.
    static Result<std::shared_ptr<Listener>> bind(Executor ex, const tcp::endpoint& endpoint,
                                                  ListenerOptions options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    tcp::endpoint local_endpoint() const;

    // Accepts until stop(), running `handler` for each connection. Transient
    // accept failures are logged and retried after the back-off; the result
    // is an error only when the listener fails for good.
    Task<Result<void>> serve(Handler handler);

    // Stops accepting, interrupts idle connections and tells busy ones to end
    // after their current reply. Thread-safe and idempotent; before serve()
    // it makes serve() return at once.
    void stop();
    bool stopping() const;

    // After stop(): waits until every connection has ended or `limit` has
    // passed, then interrupts the rest.
    Task<void> drain(std::chrono::milliseconds limit);

    // Connections currently open.
    std::size_t connections() const;

    struct Impl;
    explicit Listener(std::shared_ptr<Impl> impl);

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vh::net
