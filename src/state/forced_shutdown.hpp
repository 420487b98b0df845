#pragma once
// The forced-shutdown latches the emulator holds (a primary's FSD) as the
// rest of the gateway sees them: /api/health and the status page show an
// entry in forced shutdown while its latch is set. The emulator decides when
// a latch is set and released; this only keeps the record. Plain memory
// behind a mutex held for a copy; no I/O.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vh {

struct FsdLatch {
    std::string entry;               // the name the FSD named: a virtual UPS or a unit
    std::optional<std::string> tag;  // a virtual UPS's tag; none for a unit
    std::string user;                // who set it
    std::string address;             // the client's address
    std::int64_t since_ms = 0;       // wall clock, milliseconds since the epoch

    // "FSD set on <entry> by <user> from <address>".
    std::string reason() const;
};

class ForcedShutdowns {
  public:
    // Records `latch`; false (and nothing changes) when its entry is
    // latched already: the first FSD's origin and time stand.
    bool set(FsdLatch latch);
    // Removes the latch of `entry` and returns it; none when there was none.
    std::optional<FsdLatch> release(std::string_view entry);
    // The latches set, oldest first.
    std::vector<FsdLatch> latches() const;
    // Whether any entry is latched, without taking the lock.
    bool any() const { return count_.load(std::memory_order_acquire) > 0; }

  private:
    mutable std::mutex mutex_;
    std::vector<FsdLatch> latches_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace vh
