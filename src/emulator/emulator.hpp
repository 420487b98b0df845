#pragma once
// The NUT server emulator: answers downstream NUT clients (upsc, upsmon,
// PyNUT, ...) with the virtual UPS entries and the discovered devices.
//
// Typical use from start-up:
//   auto emulator = vh::emulator::start_emulator(ex, cfg, state);  // logs, binds
//   if (emulator) co_await emulator->serve();                       // until stop()
//   // on SIGTERM: emulator->stop(); co_await emulator->drain(limit);
// The server is a net::Server, like the HTTP server.
#include <cstdint>
#include <memory>
#include <string>

#include "config/settings.hpp"
#include "net/server.hpp"
#include "util/async.hpp"
#include "util/result.hpp"

namespace vh {
class AppState;
}
namespace vh::net {
class TlsServerContext;
}

namespace vh::emulator {

// Binds the emulator's listener on host:port (a numeric address). With
// `cfg.tls` and `tls` (its certificate, loaded) STARTTLS is offered. Error:
// message "Failed to bind to host:port", cause the system's reason.
Result<std::shared_ptr<net::Server>> bind_emulator(
    Executor ex, const std::string& host, std::uint16_t port, NutEmulatorConfig cfg,
    std::shared_ptr<AppState> state, ExecutorPicker connections = {},
    std::shared_ptr<net::TlsServerContext> tls = nullptr);

// Logs "Starting NUT Emulator on <host>:<port>" and binds; when that fails,
// logs "Failed to bind to <host>:<port>: <reason>" and returns nullptr (the
// rest of the service runs on without the emulator).
std::shared_ptr<net::Server> start_emulator(Executor ex, NutEmulatorConfig cfg,
                                            std::shared_ptr<AppState> state,
                                            const std::string& host = "0.0.0.0",
                                            ExecutorPicker connections = {},
                                            std::shared_ptr<net::TlsServerContext> tls = nullptr);

}  // namespace vh::emulator
