#pragma once
// Process-wide logging: one spdlog logger per target.
#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <optional>

#include "config/settings.hpp"
#include "util/result.hpp"

namespace vh::log {

// Owns the background file writer in file mode; destroying it flushes the
// queued lines and stops the writer thread.
class LogGuard {
  public:
    virtual ~LogGuard() = default;
    virtual void flush() = 0;
    // Writes the queued lines and closes the file, waiting at most `limit`.
    // False when the writer has not finished by then (a stalled disk or
    // share): it is abandoned, and so are the lines it still holds.
    virtual bool finish(std::chrono::milliseconds limit) = 0;
};

// How long the last lines may take to reach the log file when the process
// stops.
inline constexpr std::chrono::milliseconds kFinalFlushLimit{3000};

// The last step before the process exits: finishes the guard (if any) within
// `limit`, telling standard error how many lines were given up, and flushes
// standard output. Never waits longer than `limit` for the file.
void finish_logging(std::unique_ptr<LogGuard> guard,
                    std::chrono::milliseconds limit = kFinalFlushLimit);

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
spdlog::logger& store();       // "volthaven::store"
spdlog::logger& history();     // "volthaven::history"
spdlog::logger& notify();      // "volthaven::notify"

}  // namespace vh::log
