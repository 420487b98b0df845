#pragma once
// A target's pending deliveries and the two choices made on them, without
// I/O: which one goes next, and which one a full queue gives up.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "history/event.hpp"
#include "notify/message.hpp"

namespace vh::notify {

struct Item {
    std::uint64_t seq = 0;  // unique in this run
    std::int64_t row = 0;   // its row in the store; 0: not stored
    std::int64_t event_id = 0;
    Priority priority = Priority::high;
    std::string body;
    history::TimeMs not_before = 0;  // wall-clock ms
    // A debounced recovery: later deliveries may pass it while it waits.
    bool held = false;
    std::uint64_t attempts = 0;
};

struct NextDelivery {
    std::optional<std::size_t> index;  // due now
    // Otherwise, when to look again (nullopt: when something is added).
    std::optional<history::TimeMs> wake_at;
};

// The first item in queue order that is due, where an item waiting for a
// retry keeps everything after it waiting (order per target) and a held
// recovery not yet due does not.
NextDelivery next_delivery(const std::deque<Item>& queue, history::TimeMs now);

// What a queue above its limit drops: the oldest low-priority item, else
// the oldest; never the one being sent (`in_flight`: its seq).
std::optional<std::size_t> drop_victim(const std::deque<Item>& queue,
                                       std::optional<std::uint64_t> in_flight);

}  // namespace vh::notify
