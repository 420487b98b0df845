#pragma once
// Folding a flapping unit's outages into one notification, without I/O.
//
// Going on battery is reported at once. Coming back is held for the
// window: if the unit goes on battery again within it, the held recovery is
// withdrawn and the new outage is not reported (the receiver still believes
// the unit is on battery, which it was); the next recovery is held in turn
// and carries the count of outages folded in. A recovery is always reported
// in the end: only a new outage withdraws it, and that outage's own
// recovery takes its place.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "history/event.hpp"

namespace vh::notify {

class Debouncer {
  public:
    explicit Debouncer(history::TimeMs window) : window_(window) {}

    struct Decision {
        bool send = true;
        // Not before this wall-clock time (a held recovery); 0: at once.
        history::TimeMs not_before = 0;
        // Outages folded into this notification.
        int flaps = 0;
        // A held recovery (its event id) that this event withdraws.
        std::optional<std::int64_t> withdraw;
    };

    // Events in id order. Only outage_start and outage_end of units are
    // affected; everything else is sent as it is.
    Decision decide(const history::Event& e);

  private:
    struct Unit {
        std::optional<std::int64_t> held;  // recovery event still in its window
        history::TimeMs held_until = 0;
        int flaps = 0;
    };
    history::TimeMs window_;
    std::map<std::string, Unit> units_;
};

}  // namespace vh::notify
