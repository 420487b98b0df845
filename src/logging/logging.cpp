#include "logging/logging.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "logging/daily_file_sink.hpp"
#include "logging/directives.hpp"
#include "logging/line_format.hpp"

namespace vh::log {
namespace {

// Every logger writes to this one sink, which forwards to the outputs that
// are currently installed. Swapping the outputs is then safe while other
// threads log, and the loggers themselves never change.
class RouterSink final : public spdlog::sinks::sink {
  public:
    using Sinks = std::vector<spdlog::sink_ptr>;

    void log(const spdlog::details::log_msg& msg) override {
        auto sinks = current();
        for (const auto& s : *sinks) {
            if (s->should_log(msg.level)) s->log(msg);
        }
    }
    void flush() override {
        auto sinks = current();
        for (const auto& s : *sinks) s->flush();
    }
    // The line layout is fixed; pattern changes made through spdlog's global
    // helpers are ignored.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    void replace(Sinks sinks) {
        auto next = std::make_shared<const Sinks>(std::move(sinks));
        std::lock_guard lk(mu_);
        sinks_ = std::move(next);
    }
    void remove(const spdlog::sink_ptr& sink) {
        std::lock_guard lk(mu_);
        Sinks next;
        for (const auto& s : *sinks_) {
            if (s != sink) next.push_back(s);
        }
        sinks_ = std::make_shared<const Sinks>(std::move(next));
    }

  private:
    std::shared_ptr<const Sinks> current() const {
        std::lock_guard lk(mu_);
        return sinks_;
    }

    mutable std::mutex mu_;
    std::shared_ptr<const Sinks> sinks_ = std::make_shared<const Sinks>();
};

constexpr std::array<const char*, 8> kTargets = {
    "volthaven",           "volthaven::state", "volthaven::nut_client", "volthaven::nut_server",
    "volthaven::handlers", "volthaven::store", "volthaven::history",    "volthaven::notify"};

std::shared_ptr<spdlog::sinks::sink> make_console(spdlog::color_mode mode) {
    auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    sink->set_formatter(make_line_formatter());
    return sink;
}

bool no_color() {
    const char* v = std::getenv("NO_COLOR");
    return v != nullptr && *v != '\0';
}

struct Facility {
    std::shared_ptr<RouterSink> router = std::make_shared<RouterSink>();
    std::array<std::shared_ptr<spdlog::logger>, kTargets.size()> loggers;

    Facility() {
        // Until init_logging: info and above to stdout, coloured only on a
        // terminal, so tests of other parts can run code that logs.
        router->replace(
            {make_console(no_color() ? spdlog::color_mode::never : spdlog::color_mode::automatic)});
        for (std::size_t i = 0; i < kTargets.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(kTargets[i], router);
            loggers[i]->set_level(spdlog::level::info);
            // Makes spdlog::get(name) return the same logger. Someone else
            // having taken the name first only costs that lookup.
            try {
                spdlog::register_logger(loggers[i]);
            } catch (const spdlog::spdlog_ex&) {
            }
        }
    }
};

// Created on first use and never destroyed, so logging from other threads
// during process exit cannot touch a dead logger.
Facility& facility() {
    static Facility* const f = new Facility();
    return *f;
}

class FileLogGuard final : public LogGuard {
  public:
    explicit FileLogGuard(std::shared_ptr<DailyFileSink> sink) : sink_(std::move(sink)) {}
    ~FileLogGuard() override {
        if (finished_) return;
        facility().router->remove(sink_);
        sink_->stop();
    }
    void flush() override {
        sink_->flush();
        std::fflush(stdout);
    }
    bool finish(std::chrono::milliseconds limit) override {
        if (finished_) return true;
        finished_ = true;
        facility().router->remove(sink_);
        if (sink_->stop_within(limit)) return true;
        // The writer is stuck in a write and still uses the sink: keep it
        // alive for the rest of the process, which is about to end.
        static auto* const abandoned = new std::vector<std::shared_ptr<DailyFileSink>>();
        abandoned->push_back(sink_);
        std::fprintf(stderr,
                     "volthaven: writing to the log file \"%s\" did not finish within %lld ms; "
                     "%llu queued lines are lost\n",
                     sink_->current_path().string().c_str(), static_cast<long long>(limit.count()),
                     static_cast<unsigned long long>(sink_->unwritten()));
        std::fflush(stderr);
        return false;
    }

  private:
    std::shared_ptr<DailyFileSink> sink_;
    bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<LogGuard>> init_logging(const std::optional<LoggingConfig>& cfg) {
    auto& f = facility();
    auto console =
        make_console(no_color() ? spdlog::color_mode::never : spdlog::color_mode::always);

    if (!cfg || !cfg->enabled) {
        std::array<spdlog::level::level_enum, kTargets.size()> levels;
        levels.fill(spdlog::level::info);
        if (const char* env = std::getenv("SPDLOG_LEVEL")) {
            if (auto directives = parse_level_directives(env)) {
                for (std::size_t i = 0; i < kTargets.size(); ++i) {
                    levels[i] = directives->level_for(kTargets[i]);
                }
            } else {
                std::fprintf(stderr,
                             "volthaven: SPDLOG_LEVEL=\"%s\" is not a valid filter; "
                             "logging is off\n",
                             env);
                std::fflush(stderr);
                levels.fill(spdlog::level::off);
            }
        }
        for (std::size_t i = 0; i < kTargets.size(); ++i) f.loggers[i]->set_level(levels[i]);
        f.router->replace({std::move(console)});
        spdlog::set_default_logger(f.loggers[0]);
        return std::unique_ptr<LogGuard>();
    }

    auto file = DailyFileSink::open(cfg->dir, cfg->file);
    if (!file) return file.take_error();
    f.router->replace({std::move(console), file.value()});
    for (const auto& l : f.loggers) l->set_level(spdlog::level::trace);
    spdlog::set_default_logger(f.loggers[0]);
    return std::unique_ptr<LogGuard>(std::make_unique<FileLogGuard>(std::move(file).value()));
}

void finish_logging(std::unique_ptr<LogGuard> guard, std::chrono::milliseconds limit) {
    if (guard) guard->finish(limit);
    guard.reset();
    std::fflush(stdout);
}

// Each accessor resolves its logger once; later calls cost a guard check.
spdlog::logger& app() {
    static spdlog::logger* const l = facility().loggers[0].get();
    return *l;
}
spdlog::logger& state() {
    static spdlog::logger* const l = facility().loggers[1].get();
    return *l;
}
spdlog::logger& nut_client() {
    static spdlog::logger* const l = facility().loggers[2].get();
    return *l;
}
spdlog::logger& nut_server() {
    static spdlog::logger* const l = facility().loggers[3].get();
    return *l;
}
spdlog::logger& handlers() {
    static spdlog::logger* const l = facility().loggers[4].get();
    return *l;
}
spdlog::logger& store() {
    static spdlog::logger* const l = facility().loggers[5].get();
    return *l;
}
spdlog::logger& history() {
    static spdlog::logger* const l = facility().loggers[6].get();
    return *l;
}
spdlog::logger& notify() {
    static spdlog::logger* const l = facility().loggers[7].get();
    return *l;
}

}  // namespace vh::log
