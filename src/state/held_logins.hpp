#pragma once
// NUT clients logged in here count at the units' own servers too. While a
// client is logged in to an entry (a unit, or a virtual UPS standing for its
// tag's units), the gateway holds a LOGIN on each of those units at its
// server, on a connection of its own per unit, so that a primary there waits
// for the clients behind the gateway before it cuts the power; and it reads
// their ups.status every second, so that the FSD such a primary sets reaches
// them within a second. Servers without credentials cannot be logged in to:
// their units get the status reads alone.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "state/store.hpp"
#include "util/async.hpp"

namespace vh {

class HeldLogins : public std::enable_shared_from_this<HeldLogins> {
  public:
    // Every exchange runs on `upstream`.
    HeldLogins(Executor upstream, const Settings& config, std::shared_ptr<Store> store);

    // `entry` now has `logins` clients logged in to it. Any thread; cheap.
    void note_logins(std::string_view entry, std::size_t logins);

    // How often a held unit's status is read, and the entries re-resolved.
    static constexpr std::chrono::seconds kPace{1};

  private:
    struct Held;
    struct Wanted {
        std::size_t server = 0;
        std::string upstream_name;
    };
    // While any entry has a login: once per kPace, the units wanted are
    // worked out again (a virtual UPS's units come and go) and the held
    // ones made to match.
    Task<void> keep();
    Task<std::map<std::string, Wanted>> wanted_units();
    // A held unit's own task: logs in, reads the status at kPace until the
    // unit is no longer wanted, then logs out.
    Task<void> hold(std::shared_ptr<Held> held);

    const Executor upstream_;
    const std::vector<NutServerSettings> servers_;
    const std::vector<VirtualUpsConfig> virtual_ups_;
    const std::chrono::milliseconds connect_timeout_;
    const std::chrono::milliseconds exchange_timeout_;
    const std::shared_ptr<Store> store_;

    std::mutex mutex_;                                         // never held across a suspension
    std::map<std::string, std::size_t, std::less<>> entries_;  // entry -> logins (> 0)
    bool keeping_ = false;

    // Upstream loop only.
    std::map<std::string, std::shared_ptr<Held>> held_;
};

}  // namespace vh
