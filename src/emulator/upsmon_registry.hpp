#pragma once
// What upsmon's handshake leaves behind, shared by every emulator connection:
// the LOGIN count of each UPS entry (GET NUMLOGINS) and the forced-shutdown
// latch a primary sets with FSD. Plain memory behind a mutex held only for a
// lookup or an update; no input/output.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/ups.hpp"

namespace vh::emulator {

// How long every unit of a latched entry must have been seen back on line
// power before the latch lets go. Long enough for a secondary polling every
// 30 s and a primary waiting the default 15 s for its secondaries to see it;
// short enough that machines booting after the power returns do not find it
// still set.
inline constexpr std::chrono::seconds kFsdHold{30};

class UpsmonRegistry;

// Who set an FSD latch: the user and the client's address.
struct FsdOrigin {
    std::string user;
    std::string address;
};

// One LOGIN, released when the ticket goes (LOGOUT or the connection's end).
class LoginTicket {
  public:
    LoginTicket() = default;
    LoginTicket(UpsmonRegistry* registry, std::string ups, std::uint64_t id)
        : registry_(registry), ups_(std::move(ups)), id_(id) {}
    LoginTicket(LoginTicket&& other) noexcept;
    LoginTicket& operator=(LoginTicket&& other) noexcept;
    LoginTicket(const LoginTicket&) = delete;
    LoginTicket& operator=(const LoginTicket&) = delete;
    ~LoginTicket() { release(); }

    bool held() const { return registry_ != nullptr; }
    const std::string& ups() const { return ups_; }
    void release();

  private:
    UpsmonRegistry* registry_ = nullptr;
    std::string ups_;
    std::uint64_t id_ = 0;
};

class UpsmonRegistry {
  public:
    // Told of every change of an entry's login count, in the order the
    // changes happen (it runs under the registry's lock: it must not call
    // back into the registry). Set before any client connects.
    using LoginListener = std::function<void(std::string_view ups, std::size_t logins)>;
    void set_login_listener(LoginListener listener) { listener_ = std::move(listener); }

    // Counts a LOGIN on `ups` from the client at `address` until the ticket
    // is released.
    LoginTicket login(std::string_view ups, std::string address);
    std::size_t logins(std::string_view ups) const;
    // The addresses of the clients logged in to `ups`, in login order.
    std::vector<std::string> clients(std::string_view ups) const;

    // Told when a latch is set (`origin`: who set it) and when it is
    // released (`origin` null), in that order, under the registry's lock (it
    // must not call back into the registry). Set before any client connects.
    using FsdListener = std::function<void(std::string_view ups, const FsdOrigin* origin)>;
    void set_fsd_listener(FsdListener listener) { fsd_listener_ = std::move(listener); }

    // Latches FSD on `ups`; returns false when it was latched already (the
    // hold starts again; the first origin stands).
    bool set_fsd(std::string_view ups, Clock::time_point now, FsdOrigin origin = {});

    // Whether any entry is latched: the lock-free check of the hot path.
    bool any_fsd() const { return latched_.load(std::memory_order_acquire) > 0; }
    // The entries latched now.
    std::vector<std::string> latched() const;

    enum class Fsd { none, held, released };
    // Whether the FSD latch of `ups` holds, asked by a reply about it or by
    // the emulator's timer. `on_line` says whether every unit of the entry is
    // known to be on line power now (a unit on battery, unknown or stale is
    // not); the latch lets go (`released`, once) when they have all been for
    // kFsdHold, counted from the first check that found them so.
    Fsd hold_fsd(std::string_view ups, bool on_line, Clock::time_point now);

  private:
    friend class LoginTicket;
    void logout(const std::string& ups, std::uint64_t id);
    struct Login {
        std::uint64_t id;
        std::string address;
    };

    struct Latch {
        bool on_line = false;
        Clock::time_point on_line_since{};
    };
    LoginListener listener_;
    FsdListener fsd_listener_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<Login>> logins_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::string, Latch> latches_;
    std::atomic<std::size_t> latched_{0};
};

// "FSD " put in front of a NUT status that lacks the word.
std::string with_fsd(std::string_view status);

// Whether a NUT status holds `word` as one of its blank-separated words.
bool status_has(std::string_view status, std::string_view word);

// On line power: OL and not OB.
inline bool status_on_line(std::string_view status) {
    return status_has(status, "OL") && !status_has(status, "OB");
}

}  // namespace vh::emulator
