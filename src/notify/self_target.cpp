/*
 * Decides whether a notification URL would connect back to one of the gateway's own listening
 * ports. The port is compared first, and only on a match is the host turned into addresses, each
 * of which is then tested against the listeners on that port. Addresses are brought to one plain
 * form before they are compared, so different spellings of the same address match. A name lookup
 * runs on a detached thread, which shares its result with the waiting caller under a mutex.
 */
#include "notify/self_target.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vh::notify {
namespace {

namespace ip = boost::asio::ip;

// Anything that is not AF_INET is read as IPv6, so callers must filter out other families first.
ip::address from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // address_v4 takes an integer in host byte order, hence ntohl; the IPv6 bytes below are
        // copied in the order they stand.
        return ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return ip::address_v6(bytes);
}

// IPv4 in IPv6 form compares as IPv4.
ip::address plain(const ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    if (a.is_v6()) return ip::address_v6(a.to_v6().to_bytes());  // without a scope
    return a;
}

// Expects an address that went through plain(), because the IPv6 loopback test matches ::1 alone
// and not a mapped 127.0.0.1.
bool is_loopback(const ip::address& a) {
    return a.is_loopback() || a.is_unspecified();
}

}  // namespace

bool is_own_address(const ip::address& address) {
    const ip::address a = plain(address);
    if (is_loopback(a)) return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* i = list; i && !own; i = i->ifa_next) {
        // An interface entry may have no address at all.
        if (!i->ifa_addr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        own = plain(from_sockaddr(i->ifa_addr)) == a;
    }
    freeifaddrs(list);
    return own;
}

OwnListeners::OwnListeners(const Settings& settings) {
    listeners_.push_back({settings.server.port, false});
    if (settings.server.tls && settings.server.tls->plain_loopback_port)
        listeners_.push_back({*settings.server.tls->plain_loopback_port, true});
    if (settings.emulator) listeners_.push_back({settings.emulator->port, false});
}

bool OwnListeners::has_port(std::uint16_t port) const {
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [&](const Listener& l) { return l.port == port; });
}

bool OwnListeners::reaches(const ip::address& address, std::uint16_t port) const {
    const ip::address a = plain(address);
    for (const auto& l : listeners_) {
        if (l.port != port) continue;
        if (l.loopback_only ? is_loopback(a) : is_own_address(a)) return true;
    }
    return false;
}

std::vector<ip::address> resolve_bounded(const std::string& host, std::chrono::milliseconds limit) {
    boost::system::error_code ec;
    const auto literal = ip::make_address(host, ec);
    if (!ec) return {literal};
    struct Lookup {
        std::mutex mu;
        std::condition_variable done_cv;
        bool done = false;
        std::vector<ip::address> addresses;
    };
    // Shared ownership keeps the mutex and result alive for whichever finishes last, the caller or
    // the detached thread.
    auto lookup = std::make_shared<Lookup>();
    // getaddrinfo cannot be cancelled: a lookup that outlives the limit
    // finishes on its own thread, which then only drops its result.
    std::thread([lookup, host] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        std::vector<ip::address> out;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
            for (const addrinfo* i = found; i; i = i->ai_next)
                if (i->ai_addr &&
                    (i->ai_addr->sa_family == AF_INET || i->ai_addr->sa_family == AF_INET6))
                    out.push_back(from_sockaddr(i->ai_addr));
            freeaddrinfo(found);
        }
        std::lock_guard lk(lookup->mu);
        lookup->addresses = std::move(out);
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();
    std::unique_lock lk(lookup->mu);
    // The predicate covers a lookup that finished before the wait began, as well as spurious
    // wake-ups. A time-out and a failed lookup both give an empty list.
    if (!lookup->done_cv.wait_for(lk, limit, [&] { return lookup->done; })) return {};
    return lookup->addresses;
}

std::optional<std::string> self_target(const Url& url, const OwnListeners& own,
                                       std::chrono::milliseconds resolve_limit) {
    // With a listener on 8080 only, a URL on port 443 returns here without any lookup.
    if (!own.has_port(url.port)) return std::nullopt;
    for (const auto& a : resolve_bounded(url.host, resolve_limit)) {
        if (!own.reaches(a, url.port)) continue;
        std::string where = a.to_string();
        if (where != url.host) where = url.host + " (" + where + ")";
        return where + " is this gateway itself, which listens on port " +
               std::to_string(url.port) + ": notifications are never sent to the gateway";
    }
    return std::nullopt;
}

}  // namespace vh::notify
