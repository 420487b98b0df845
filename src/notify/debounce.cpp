/*
 * Decides per unit whether an outage event goes out: an outage end is held for a window, and a new
 * start inside it cancels both.
 */
#include "notify/debounce.hpp"

namespace vh::notify {

Debouncer::Decision Debouncer::decide(const history::Event& e) {
    Decision d;
    if (window_ <= 0 || e.source_type != history::SourceType::unit) return d;
    if (e.kind == history::EventKind::outage_start) {
        auto it = units_.find(e.source);
        if (it != units_.end() && it->second.held && e.time < it->second.held_until) {
            // Back on battery within the window: the receiver keeps seeing
            // the first outage.
            d.send = false;
            d.withdraw = it->second.held;
            it->second.held.reset();
            ++it->second.flaps;
            return d;
        }
        // This outage counts as new, so the flap count starts again from zero.
        units_.erase(e.source);
        return d;
    }
    if (e.kind == history::EventKind::outage_end) {
        Unit& u = units_[e.source];
        u.held = e.id;
        // With a window of 30, an end at 100 is held until 130: a start at 129 is suppressed, one
        // at 130 is sent.
        u.held_until = e.time + window_;
        d.not_before = u.held_until;
        d.flaps = u.flaps;
        return d;
    }
    if (e.kind == history::EventKind::unit_left) units_.erase(e.source);
    return d;
}

}  // namespace vh::notify
