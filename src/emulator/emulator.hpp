#pragma once
// The NUT server emulator: answers downstream NUT clients (upsc, upsmon,
// PyNUT, ...) with the virtual UPS entries and the discovered devices.
//
// Typical use from start-up:
//   auto emulator = vh::emulator::start_emulator(ex, cfg, state);  // logs, binds
//   if (emulator) co_await emulator->serve();                       // until stop()
//   // on SIGTERM: emulator->stop(); co_await emulator->drain(limit);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "config/settings.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh {
class AppState;
}

namespace vh::emulator {

class EmulatorServer {
  public:
    // Opens, binds and listens on host:port (a numeric address). Error:
    // message "Failed to bind to host:port", cause the system's reason.
    static Result<std::shared_ptr<EmulatorServer>> bind(Executor ex, const std::string& host,
                                                        std::uint16_t port, NutEmulatorConfig cfg,
                                                        std::shared_ptr<AppState> state,
                                                        ExecutorPicker connections = {});
    ~EmulatorServer();

    std::uint16_t port() const;

    // Serves clients, one task per connection, until stop().
    Task<void> serve();

    // Stops accepting; idle connections close at once, busy ones after
    // sending their current reply. Thread-safe, idempotent.
    void stop();

    // After stop(): waits until every connection has closed, or the limit
    // has passed, then cuts the rest.
    Task<void> drain(std::chrono::milliseconds limit);

    // Connections currently open.
    std::size_t connections() const;

    struct Impl;
    explicit EmulatorServer(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

// Logs "Starting NUT Emulator on <host>:<port>" and binds; when that fails,
// logs "Failed to bind to <host>:<port>: <reason>" and returns nullptr (the
// rest of the service runs on without the emulator).
std::shared_ptr<EmulatorServer> start_emulator(Executor ex, NutEmulatorConfig cfg,
                                               std::shared_ptr<AppState> state,
                                               const std::string& host = "0.0.0.0",
                                               ExecutorPicker connections = {});

}  // namespace vh::emulator
