#include "net/listener.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "net/connection_limit.hpp"

namespace vh::net {
namespace {

using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Turns a client away at the connection limit: the refusal line, then the
// end of the stream, without waiting for the client at all.
void refuse(tcp::socket& socket, std::string_view reply) {
    error_code ec;
    socket.non_blocking(true, ec);
    // One short line into a fresh socket's empty send buffer goes out whole.
    socket.write_some(asio::buffer(reply), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // Discard what the client has sent already (typically its first command),
    // so that closing does not reset the connection before it reads the line.
    std::array<char, 512> sink{};
    for (int i = 0; i < 8 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
    socket.close(ec);
}

// Failures that end the listener; anything else (out of descriptors, a
// connection reset before it was accepted, ...) passes.
bool transient_accept_error(const error_code& ec) {
    return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
           ec != asio::error::operation_aborted;
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The open connections, shared by the listener and every connection. Keyed by
// a number that is never reused, so a message for a connection that has
// ended cannot reach a later one.
struct Connection::Registry {
    // Read around every request by every worker; kept off the line the
    // lock's traffic bounces between cores.
    alignas(64) std::atomic<bool> stopping{false};
    alignas(64) mutable std::mutex m;
    std::uint64_t last_id = 0;
    std::unordered_map<std::uint64_t, Connection*> open;
    IdleTable idle;

    void add(Connection* c, std::string source) {
        std::lock_guard lk(m);
        const auto id = ++last_id;
        open.emplace(id, c);
        c->id_ = id;
        c->idle_entry_.set_id(id);
        c->idle_entry_.set_source(std::move(source));
    }
    void remove(Connection* c) {
        std::lock_guard lk(m);
        open.erase(c->id_);
        idle.remove(c->idle_entry_);
    }
    // Called around every request: getting busy takes no lock.
    void set_idle(Connection* c, bool is_idle) {
        if (!is_idle) {
            IdleQueue::mark_busy(c->idle_entry_);
            return;
        }
        std::lock_guard lk(m);
        idle.mark_idle(c->idle_entry_, IdleQueue::Clock::now());  // times grow along the queue
    }
    void mark_served(Connection* c) {
        std::lock_guard lk(m);
        idle.mark_served(c->idle_entry_);
    }
    void mark_protected(Connection* c) {
        std::lock_guard lk(m);
        idle.protect(c->idle_entry_);
    }
    // Closes a connection to make room (IdleTable::take_victim), with
    // `source` only one from that address; false when none qualifies. The
    // connection ends on its own strand.
    static bool evict_idle(const std::shared_ptr<Registry>& self, IdleQueue::Clock::time_point now,
                           const std::string* source = nullptr) {
        std::lock_guard lk(self->m);
        const auto id = self->idle.take_victim(now, source);
        if (!id) return false;
        asio::post(self->open.at(*id)->executor(), [self, id = *id] {
            Connection* c = nullptr;
            {
                std::lock_guard lk2(self->m);
                auto it = self->open.find(id);
                if (it == self->open.end()) return;
                c = it->second;
            }
            c->evicted_ = true;
            c->interrupt();
        });
        return true;
    }
    std::size_t count() const {
        std::lock_guard lk(m);
        return open.size();
    }
    // Runs f(connection) on each open connection's strand, if it is still
    // open by then. A connection leaves the registry on its own strand, so
    // it cannot end while f runs.
    template <class F>
    static void for_each(const std::shared_ptr<Registry>& self, F f) {
        std::lock_guard lk(self->m);
        for (const auto& [id, c] : self->open) {
            asio::post(c->executor(), [self, id = id, f] {
                Connection* c = nullptr;
                {
                    std::lock_guard lk2(self->m);
                    auto it = self->open.find(id);
                    if (it == self->open.end()) return;
                    c = it->second;
                }
                f(*c);
            });
        }
    }
};

bool Connection::stopping() const {
    return evicted_ || registry_->stopping.load(std::memory_order_relaxed);
}

void Connection::set_idle(bool idle) {
    idle_ = idle;
    registry_->set_idle(this, idle);
}

void Connection::mark_served() {
    served_ = true;
    registry_->mark_served(this);
}

void Connection::mark_protected() {
    protected_ = true;
    registry_->mark_protected(this);
}

struct Listener::Impl {
    Impl(Executor e, ListenerOptions o)
        : ex(e),
          strand(asio::make_strand(e)),
          acceptor(strand),
          options(std::move(o)),
          registry(std::make_shared<Connection::Registry>()) {}
    Executor ex;
    asio::strand<Executor> strand;
    tcp::acceptor acceptor;
    ListenerOptions options;
    std::shared_ptr<Connection::Registry> registry;
};

namespace {

// `slot` and `share` hold the connection's place under the cap and in its
// address's share until it ends.
Task<void> run_connection(std::shared_ptr<Connection::Registry> registry, tcp::socket socket,
                          Listener::Handler handler, std::optional<ConnectionLimit::Slot> slot,
                          std::optional<SourceShares::Slot> share, std::string source) {
    (void)slot;
    (void)share;
    Connection conn(registry, socket.get_executor());
    registry->add(&conn, std::move(source));
    // A stop between accept and registration would miss this connection.
    if (!registry->stopping.load()) {
        try {
            // One statement per step: g++ 12 destroys temporaries that share
            // a full expression with co_await twice.
            auto session = handler(std::move(socket), conn);
            co_await std::move(session);
        } catch (const std::exception&) {
            // Handlers report their own failures; nothing may escape into
            // the runtime.
        }
    }
    registry->remove(&conn);
}

// The address as a short key for the per-address share.
std::string source_key(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return {bytes.begin(), bytes.end()};
    }
    const auto bytes = address.to_v6().to_bytes();
    return {bytes.begin(), bytes.end()};
}

Task<Result<void>> accept_loop(std::shared_ptr<Listener::Impl> impl, Listener::Handler handler) {
    const auto& options = impl->options;
    asio::steady_timer backoff(impl->strand);
    std::shared_ptr<ConnectionLimit> limit;
    if (options.max_connections > 0)
        limit = std::make_shared<ConnectionLimit>(options.max_connections);
    std::shared_ptr<SourceShares> shares;
    // A share as large as the cap is no share: the cap alone decides.
    if (limit && options.max_per_source > 0 && options.max_per_source < limit->max())
        shares = std::make_shared<SourceShares>(options.max_per_source);
    ThrottledLog refusals(options.refusal_subject, "refused");
    ThrottledLog evictions(options.refusal_subject, "closed");
    for (;;) {
        Executor place = options.connection_executor ? options.connection_executor()
                                                     : Executor(asio::make_strand(impl->ex));
        auto [ec, socket] = co_await impl->acceptor.async_accept(place, use_tuple);
        if (impl->registry->stopping.load() || !impl->acceptor.is_open()) co_return Result<void>{};
        if (ec) {
            if (!transient_accept_error(ec)) co_return make_error(ec.message());
            if (options.logger)
                options.logger->log(options.accept_failure_level, "{}: {}",
                                    options.accept_failure_text, ec.message());
            backoff.expires_after(options.accept_backoff);
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        std::optional<ConnectionLimit::Slot> slot;
        std::optional<SourceShares::Slot> share;
        std::string source;
        if (limit) {
            const auto now = ThrottledLog::Clock::now();
            error_code ignored;
            const auto peer = socket.remote_endpoint(ignored);
            const auto warn = [&](const std::optional<std::string>& line) {
                if (line && options.logger) options.logger->warn("{}", *line);
            };
            // Room made at the address's share also makes room under the cap:
            // the connection closed holds a place in both.
            bool replacing = false;
            if (shares) {
                source = source_key(peer);
                share = SourceShares::try_acquire(shares, source);
                if (!share) {
                    // Room comes from the same address, or not at all.
                    if (!Connection::Registry::evict_idle(impl->registry, now, &source)) {
                        refuse(socket, options.refusal_reply);
                        warn(refusals.occurred(
                            now, fmt::format("limit of {} connections per address reached; "
                                             "refused connection from {}",
                                             shares->share(), endpoint_text(peer))));
                        continue;
                    }
                    share = SourceShares::acquire_replacing(shares, source);
                    replacing = true;
                    warn(evictions.occurred(
                        now, fmt::format("limit of {} connections per address reached; closed "
                                         "the connection idle longest to admit {}",
                                         shares->share(), endpoint_text(peer))));
                }
            }
            slot = ConnectionLimit::try_acquire(limit);
            if (!slot && (replacing || Connection::Registry::evict_idle(impl->registry, now))) {
                slot = ConnectionLimit::acquire_replacing(limit);
                if (!replacing)
                    warn(evictions.occurred(
                        now, fmt::format("connection limit of {} reached; closed the connection "
                                         "idle longest to admit {}",
                                         limit->max(), endpoint_text(peer))));
            }
            if (!slot) {
                refuse(socket, options.refusal_reply);
                warn(refusals.occurred(now, fmt::format("connection limit of {} reached; refused "
                                                        "connection from {}",
                                                        limit->max(), endpoint_text(peer))));
                continue;
            }
            warn(refusals.summary(now, "connections refused"));
            warn(evictions.summary(now, "connections closed to make room"));
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto ex = socket.get_executor();
        auto connection = run_connection(impl->registry, std::move(socket), handler,
                                         std::move(slot), std::move(share), std::move(source));
        asio::co_spawn(ex, std::move(connection), asio::detached);
    }
}

}  // namespace

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
    if (impl_) impl_->registry->stopping = true;
}

Result<std::shared_ptr<Listener>> Listener::bind(Executor ex, const tcp::endpoint& endpoint,
                                                 ListenerOptions options) {
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(options));
    auto& a = impl->acceptor;
    error_code ec;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error(ec.message());
    return std::make_shared<Listener>(std::move(impl));
}

tcp::endpoint Listener::local_endpoint() const {
    error_code ec;
    return impl_->acceptor.local_endpoint(ec);
}

Task<Result<void>> Listener::serve(Handler handler) {
    // The accept loop runs on the acceptor's strand, where stop() closes it.
    auto loop = accept_loop(impl_, std::move(handler));
    co_return co_await asio::co_spawn(impl_->strand, std::move(loop), asio::use_awaitable);
}

void Listener::stop() {
    auto impl = impl_;
    if (impl->registry->stopping.exchange(true)) return;
    asio::post(impl->strand, [impl] {
        error_code ignored;
        impl->acceptor.close(ignored);
    });
    Connection::Registry::for_each(impl->registry, [](Connection& c) {
        if (c.idle()) c.interrupt();
    });
}

bool Listener::stopping() const {
    return impl_->registry->stopping.load();
}

Task<void> Listener::drain(std::chrono::milliseconds limit) {
    stop();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (impl_->registry->count() > 0 && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(use_tuple);
    }
    Connection::Registry::for_each(impl_->registry, [](Connection& c) { c.interrupt(); });
}

std::size_t Listener::connections() const {
    return impl_->registry->count();
}

}  // namespace vh::net
