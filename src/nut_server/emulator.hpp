#pragma once
// The NUT server emulator: answers downstream NUT clients (upsc, upsmon,
// PyNUT, ...) with the virtual UPS entries and the discovered devices.
#include <functional>
#include <memory>

#include "config/settings.hpp"
#include "util/async.hpp"

namespace vh {
class AppState;
}

namespace vh::nut_server {

// Lets the owner stop a running emulator from any thread.
class EmulatorControl {
  public:
    EmulatorControl();
    ~EmulatorControl();
    EmulatorControl(const EmulatorControl&) = delete;
    EmulatorControl& operator=(const EmulatorControl&) = delete;

    // Closes the listener and every open client connection; the emulator's
    // task then returns. Thread-safe and idempotent. Calling it before the
    // emulator has bound makes it return as soon as it starts.
    void stop();
    bool stop_requested() const;

  private:
    friend struct EmulatorControlAccess;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Listens on 0.0.0.0:{cfg.port} and serves clients, one task per connection,
// until `control` (when given) is stopped. Returns at once, after an error
// log, when the port cannot be bound. `on_listening` runs once the listener
// accepts connections (for the start-up notification).
Task<void> run_emulator(NutEmulatorConfig cfg, std::shared_ptr<AppState> state,
                        std::shared_ptr<EmulatorControl> control = nullptr,
                        std::function<void()> on_listening = {});

}  // namespace vh::nut_server
