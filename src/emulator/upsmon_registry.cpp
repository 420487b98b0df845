/*
 * Keeps two tables behind one mutex: the logins of each UPS entry and the entries latched for a
 * forced shutdown. A login hands out a move-only ticket whose release takes that same login out
 * again, so the registry must outlive its tickets. A latch is set once and then dropped by
 * repeated checks that report the power state. Both listeners run with the mutex held, which keeps
 * their calls in the order of the changes.
 */
#include "emulator/upsmon_registry.hpp"

#include <utility>

namespace vh::emulator {

LoginTicket::LoginTicket(LoginTicket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      ups_(std::move(other.ups_)),
      id_(other.id_) {}

LoginTicket& LoginTicket::operator=(LoginTicket&& other) noexcept {
    if (this != &other) {
        // Gives up the login held so far; overwriting it would leave that login counted for good.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        ups_ = std::move(other.ups_);
        id_ = other.id_;
    }
    return *this;
}

void LoginTicket::release() {
    // The pointer is cleared before the logout, so a second release, or the destructor after one,
    // does nothing.
    if (auto* registry = std::exchange(registry_, nullptr)) registry->logout(ups_, id_);
}

LoginTicket UpsmonRegistry::login(std::string_view ups, std::string address) {
    std::string key(ups);
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        // The id tells apart logins from the same address, so a logout removes just its own.
        id = next_id_++;
        auto& logins = logins_[key];
        logins.push_back({id, std::move(address)});
        if (listener_) listener_(key, logins.size());
    }
    return LoginTicket(this, std::move(key), id);
}

void UpsmonRegistry::logout(const std::string& ups, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = logins_.find(ups);
    if (it == logins_.end()) return;
    if (std::erase_if(it->second, [&](const Login& l) { return l.id == id; }) == 0) return;
    if (listener_) listener_(ups, it->second.size());
    // An entry without logins leaves the map; it goes last because the listener's count is read
    // from it.
    if (it->second.empty()) logins_.erase(it);
}

std::size_t UpsmonRegistry::logins(std::string_view ups) const {
    std::lock_guard lock(mutex_);
    auto it = logins_.find(std::string(ups));
    return it == logins_.end() ? 0 : it->second.size();
}

std::vector<std::string> UpsmonRegistry::clients(std::string_view ups) const {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    auto it = logins_.find(std::string(ups));
    if (it == logins_.end()) return out;
    for (const auto& l : it->second) out.push_back(l.address);
    return out;
}

bool UpsmonRegistry::set_fsd(std::string_view ups, Clock::time_point now, FsdOrigin origin) {
    (void)now;
    std::lock_guard lock(mutex_);
    auto [it, added] = latches_.try_emplace(std::string(ups));
    // A new FSD starts the hold again.
    it->second = Latch{};
    if (added) {
        // Counted only for a new entry, so that latched_ matches the size of latches_.
        latched_.fetch_add(1, std::memory_order_release);
        if (fsd_listener_) fsd_listener_(it->first, &origin);
    }
    return added;
}

std::vector<std::string> UpsmonRegistry::latched() const {
    std::vector<std::string> out;
    if (!any_fsd()) return out;
    std::lock_guard lock(mutex_);
    out.reserve(latches_.size());
    for (const auto& [ups, latch] : latches_) out.push_back(ups);
    return out;
}

UpsmonRegistry::Fsd UpsmonRegistry::hold_fsd(std::string_view ups, bool on_line,
                                             Clock::time_point now) {
    if (!any_fsd()) return Fsd::none;
    std::lock_guard lock(mutex_);
    auto it = latches_.find(std::string(ups));
    if (it == latches_.end()) return Fsd::none;
    Latch& latch = it->second;
    if (!on_line) {
        // One check off line power cancels the progress: the next on-line check starts a full
        // hold.
        latch.on_line = false;
        return Fsd::held;
    }
    if (!latch.on_line) {
        latch.on_line = true;
        latch.on_line_since = now;
    }
    // First seen on line at 100 s, the latch is still held at 129 s and released at 130 s.
    if (now - latch.on_line_since < kFsdHold) return Fsd::held;
    // Copied because the erase destroys the key the listener is to be given.
    const std::string name = it->first;
    latches_.erase(it);
    latched_.fetch_sub(1, std::memory_order_release);
    if (fsd_listener_) fsd_listener_(name, nullptr);
    return Fsd::released;
}

bool status_has(std::string_view status, std::string_view word) {
    std::size_t pos = 0;
    while (pos < status.size()) {
        // The last word has no blank after it: in "OL CHRG" the second search finds none and the
        // end becomes 7.
        const std::size_t end = std::min(status.find(' ', pos), status.size());
        if (status.substr(pos, end - pos) == word) return true;
        pos = end + 1;
    }
    return false;
}

std::string with_fsd(std::string_view status) {
    if (status_has(status, "FSD")) return std::string(status);
    if (status.empty()) return "FSD";
    return "FSD " + std::string(status);
}

}  // namespace vh::emulator
