#pragma once
// The gateway's own listeners, which no notification may reach: a target
// there would be fed the gateway's own deliveries, and one whose URL is the
// test button presses it again with every delivery, without end.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "notify/message.hpp"

namespace vh::notify {

// How long check_config waits for a target's name to resolve.
inline constexpr std::chrono::milliseconds kSelfCheckResolveLimit{2000};

// Loopback (127.0.0.0/8, ::1, and IPv4 in IPv6 form), unspecified (0.0.0.0
// and ::, which connect to the machine itself), or an address of one of the
// machine's interfaces.
bool is_own_address(const boost::asio::ip::address& address);

class OwnListeners {
  public:
    // The HTTP port (every address), the plain loopback port beside HTTPS
    // (127.0.0.1 only) and the emulator's port (every address).
    explicit OwnListeners(const Settings& settings);

    // Whether any listener has this port: only then is an address worth
    // resolving.
    bool has_port(std::uint16_t port) const;
    // Whether a connection to `address`:`port` reaches one of them.
    bool reaches(const boost::asio::ip::address& address, std::uint16_t port) const;

  private:
    struct Listener {
        std::uint16_t port;
        bool loopback_only;
    };
    std::vector<Listener> listeners_;
};

// The addresses `host` resolves to (itself when it is an address), or none
// when it cannot be resolved within `limit`; the lookup is left to finish on
// its own thread then.
std::vector<boost::asio::ip::address> resolve_bounded(const std::string& host,
                                                      std::chrono::milliseconds limit);

// Why `url` reaches the gateway itself ("resolves to 127.0.0.1, where this
// gateway listens on port 8080"), or nothing. A name that cannot be resolved
// in time is let through: deliveries check where they connect, and the
// gateway refuses what it sent itself.
std::optional<std::string> self_target(const Url& url, const OwnListeners& own,
                                       std::chrono::milliseconds resolve_limit);

}  // namespace vh::notify
