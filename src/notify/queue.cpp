/*
 * Both choices are linear scans from the front that change nothing, so the caller does the
 * sending, removing and waiting.
 */
#include "notify/queue.hpp"

#include <algorithm>

namespace vh::notify {

NextDelivery next_delivery(const std::deque<Item>& queue, history::TimeMs now) {
    NextDelivery next;
    // Keeps the earliest time: held items due at 500 and 300 before a retry due at 400 give 300.
    const auto wake = [&](history::TimeMs t) {
        next.wake_at = next.wake_at ? std::min(*next.wake_at, t) : t;
    };
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const Item& item = queue[i];
        if (item.not_before <= now) {
            next.index = i;
            // A held item passed earlier may have set a wake time; a result with an index carries
            // none.
            next.wake_at.reset();
            return next;
        }
        wake(item.not_before);
        if (!item.held) break;  // a retry waits, and so does everything after it
    }
    return next;
}

std::optional<std::size_t> drop_victim(const std::deque<Item>& queue,
                                       std::optional<std::uint64_t> in_flight) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (in_flight && queue[i].seq == *in_flight) continue;
        if (queue[i].priority == Priority::low) return i;
        // Only a fallback, since a low-priority item may still follow.
        if (!oldest) oldest = i;
    }
    return oldest;
}

}  // namespace vh::notify
