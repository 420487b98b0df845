#pragma once
// What the state tells an observer as it learns it: readings stored, units
// that could not be read, servers that stop or start answering, and each new
// inventory, and the emulator's forced-shutdown latches. Called on the loop
// that made the change, after the change is in the state; an observer must
// not block (it queues what it keeps).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/ups.hpp"
#include "state/forced_shutdown.hpp"
#include "state/inventory.hpp"

namespace vh {

class StateObserver {
  public:
    virtual ~StateObserver() = default;

    // Variables stored for these units (gateway names), just fetched.
    virtual void readings_stored(std::vector<std::pair<std::string, VariablesPtr>> units) = 0;
    // A unit's variables could not be fetched from a server that answered.
    virtual void reading_failed(const std::string& unit, const std::string& reason) = 0;
    // Server `index` (configuration order) stopped answering (once, when
    // its failing starts: `reason`) or answers again (once, when it ends:
    // the failed attempts and how long the server failed). One pair per
    // outage, however often the server was asked meanwhile.
    struct Outage {
        std::uint64_t failed_attempts = 0;
        Clock::duration lasted{};
    };
    virtual void server_reachability(std::size_t index, bool reachable, const std::string& reason,
                                     const Outage& outage) = 0;
    // A new inventory: per server, the gateway names of its latest listing
    // (nullopt: never listed), and the tag map.
    virtual void inventory_installed(
        const std::vector<std::optional<std::vector<std::string>>>& units_per_server,
        const TagMap& tags) = 0;
    // The emulator latched FSD on an entry (a primary's FSD), or let go of
    // it (`why`: what released it).
    virtual void fsd_set(const FsdLatch& latch) { (void)latch; }
    virtual void fsd_released(const FsdLatch& latch, const std::string& why) {
        (void)latch;
        (void)why;
    }
};

}  // namespace vh
