#pragma once
// Process-wide logging: one spdlog logger per target.
#include <memory>
#include <optional>
#include <spdlog/logger.h>

#include "config/settings.hpp"
#include "util/result.hpp"

namespace vh::log {

// Owns the background file writer in file mode; destroying it flushes the
// queued lines and stops the writer thread.
class LogGuard {
public:
    virtual ~LogGuard() = default;
    virtual void flush() = 0;
};

// Installs console-only logging (filtered by SPDLOG_LEVEL) or console plus a
// daily UTC file (everything passes). Fails when the log directory cannot be
// created or the file cannot be opened.
Result<std::unique_ptr<LogGuard>> init_logging(const std::optional<LoggingConfig>& cfg);

// The loggers, one per target. Valid before init_logging too (they then drop
// everything below info to stdout), so unit tests can call code that logs.
spdlog::logger& app();         // "volthaven"
spdlog::logger& state();       // "volthaven::state"
spdlog::logger& nut_client();  // "volthaven::nut_client"
spdlog::logger& nut_server();  // "volthaven::nut_server"
spdlog::logger& handlers();    // "volthaven::handlers"

}  // namespace vh::log
