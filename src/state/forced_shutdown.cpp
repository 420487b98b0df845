/*
 * Keeps at most one latch per entry behind a mutex and mirrors their count in an atomic, so a
 * reader can skip the lock when nothing is latched. AppState changes the record through set and
 * release, and tells the store's observer only when something really changed. To find the latch
 * for a group of units, it compares sorted, duplicate-free name lists.
 */
#include "state/forced_shutdown.hpp"

#include <algorithm>
#include <utility>

#include "state/app_state.hpp"

namespace vh {

std::string FsdLatch::reason() const {
    return "FSD set on " + entry + " by " + user + " from " + address;
}

bool ForcedShutdowns::set(FsdLatch latch) {
    std::lock_guard lock(mutex_);
    if (std::any_of(latches_.begin(), latches_.end(),
                    [&](const FsdLatch& l) { return l.entry == latch.entry; }))
        return false;
    latches_.push_back(std::move(latch));
    // Stored while the mutex is still held, so the count changes in the same order as the list.
    count_.store(latches_.size(), std::memory_order_release);
    return true;
}

std::optional<FsdLatch> ForcedShutdowns::release(std::string_view entry) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(latches_.begin(), latches_.end(),
                           [&](const FsdLatch& l) { return l.entry == entry; });
    if (it == latches_.end()) return std::nullopt;
    FsdLatch out = std::move(*it);
    latches_.erase(it);
    count_.store(latches_.size(), std::memory_order_release);
    return out;
}

std::vector<FsdLatch> ForcedShutdowns::latches() const {
    std::lock_guard lock(mutex_);
    return latches_;
}

// AppState's side of the latches: the record, and the observer told.

void AppState::note_fsd_set(FsdLatch latch) {
    // Passed by copy, so the latch is still whole for the observer; a repeated FSD on a latched
    // entry ends here.
    if (!forced_shutdowns_.set(latch)) return;
    if (auto* o = store_->observer()) o->fsd_set(latch);
}

void AppState::note_fsd_released(std::string_view entry, const std::string& why) {
    auto latch = forced_shutdowns_.release(entry);
    if (!latch) return;
    if (auto* o = store_->observer()) o->fsd_released(*latch, why);
}

Task<std::optional<FsdLatch>> AppState::fsd_latch_for(std::vector<std::string> names) {
    if (!forced_shutdowns_.any()) co_return std::nullopt;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    // The loop walks a copy, so the mutex is not held while tag_members suspends.
    for (auto& latch : forced_shutdowns_.latches()) {
        std::vector<std::string> units;
        if (latch.tag) {
            auto members = co_await tag_members(*latch.tag);
            if (!members) continue;
            units = std::move(*members);
        } else {
            units.push_back(latch.entry);
        }
        std::sort(units.begin(), units.end());
        units.erase(std::unique(units.begin(), units.end()), units.end());
        // Only an exact match counts: a latch on units a and b fits the names b, a, b but not a
        // alone.
        if (units == names) co_return std::move(latch);
    }
    co_return std::nullopt;
}

}  // namespace vh
