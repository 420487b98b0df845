// Entry point: reads the command line and configuration, sets up logging,
// builds the shared state and wires the upstream poller, the NUT emulator and
// the HTTP server onto the event loops (one main loop, one worker per core).
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/describe.hpp"
#include "config/settings.hpp"
#include "emulator/emulator.hpp"
#include "http/http_server.hpp"
#include "logging/logging.hpp"
#include "runtime/loops.hpp"
#include "service/readiness.hpp"
#include "state/app_state.hpp"
#include "store/store.hpp"
#include "util/descriptor_limit.hpp"
#include "util/version.hpp"

namespace {

// How long busy connections may take to finish their answer once a stop
// signal arrived; the process then exits whatever is still open.
constexpr std::chrono::seconds kStopGrace{3};

// The listeners that are up, as the stop signal sees them. A signal during
// start-up keeps the ones not yet bound from starting.
class Listeners {
  public:
    // False when stopping already: the caller drops the server.
    template <class Server>
    bool add(std::shared_ptr<Server> server) {
        std::lock_guard lk(m_);
        if (stopping_) return false;
        if constexpr (std::is_same_v<Server, vh::http::HttpServer>)
            http_ = std::move(server);
        else
            emulator_ = std::move(server);
        return true;
    }

    bool stopping() const {
        std::lock_guard lk(m_);
        return stopping_;
    }

    // Both listeners stop accepting at once; then both drain within `grace`.
    vh::Task<void> stop_and_drain(std::chrono::milliseconds grace) {
        std::shared_ptr<vh::http::HttpServer> http;
        std::shared_ptr<vh::emulator::EmulatorServer> emulator;
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            http = http_;
            emulator = emulator_;
        }
        if (http) http->stop();
        if (emulator) emulator->stop();
        const auto deadline = std::chrono::steady_clock::now() + grace;
        const auto left = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(deadline - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration::zero()));
        };
        if (http) co_await http->drain(left());
        if (emulator) co_await emulator->drain(left());
    }

  private:
    mutable std::mutex m_;
    bool stopping_ = false;
    std::shared_ptr<vh::http::HttpServer> http_;
    std::shared_ptr<vh::emulator::EmulatorServer> emulator_;
};

struct Args {
    std::optional<std::string> config;
    bool check_config = false;
};

// Returns an exit status when the program should end right away.
std::optional<int> parse_args(int argc, char** argv, Args& args) {
    CLI::App app{"A NUT (Network UPS Tools) proxy and health checker.", "volthaven"};
    // A mistake on the command line shows the one-line usage too.
    app.failure_message([](const CLI::App* a, const CLI::Error& e) {
        return std::string(e.what()) + "\n" + CLI::Formatter().make_usage(a, "volthaven") +
               "Run with --help for more information.\n";
    });
    app.set_version_flag("-V,--version", "volthaven " + std::string(vh::kVersion));
    app.add_option("-c,--config", args.config, "Path to configuration file")
        ->option_text("CONFIG")
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    app.add_flag("--check-config", args.check_config,
                 "Load and validate the configuration, print the effective settings "
                 "(secrets masked) and exit");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return 2;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vh;
    // Output to a closed console (a pipe whose reader has gone) fails and is
    // lost; it must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    Args args;
    if (auto status = parse_args(argc, argv, args)) return *status;

    auto loaded = load_settings(args.config);
    if (!loaded) {
        std::fprintf(stderr, "Config error: %s\n", loaded.error().message.c_str());
        return 1;
    }
    Settings settings = std::move(loaded).value();
    if (args.check_config) {
        std::fputs(describe_configuration(args.config, settings).c_str(), stdout);
        return 0;
    }

    auto guard_result = log::init_logging(settings.logging);
    if (!guard_result) {
        std::fprintf(stderr, "Failed to set up logging: %s\n",
                     guard_result.error().message.c_str());
        return 1;
    }
    std::unique_ptr<log::LogGuard> log_guard = std::move(guard_result).value();

    const std::optional<NutEmulatorConfig> emulator_config = settings.emulator;
    const std::string mode = settings.server.mode;
    const std::uint64_t poll_interval = settings.server.poll_interval;
    const std::uint64_t poll_interval_alert = settings.server.poll_interval_alert;
    const std::uint16_t port = settings.server.port;

    auto& app_log = log::app();
    if (auto limits = raise_descriptor_limit()) {
        app_log.debug("Descriptor limit: {} (was {})", limits->after, limits->before);
    } else {
        app_log.warn("{}: {}", limits.error().message, limits.error().cause.value_or(""));
    }
    app_log.info("Starting VoltHaven...");
    std::fputs("\nV O L T   H A V E N\n\n", stdout);
    std::fflush(stdout);
    app_log.info("Bramblebot: Shell we get this party started? Lettuce begin!");
    app_log.info("Mode: {}", mode);
    app_log.info("Listening on port: {}", port);
    for (const auto& notice : settings.notices) app_log.warn("{}", notice);

    int exit_status = 0;
    {
        // One worker loop per CPU this process may use.
        const auto cpus = runtime::allowed_cpus();
        const std::size_t worker_count =
            cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cpus.size();
        // Destroyed at the end of this block, after every thread has left it:
        // tasks still suspended then (the poller, upstream sessions, a
        // start-up still discovering) are unwound with them.
        runtime::Loops loops(worker_count);
        asio::io_context& io = loops.main();
        // The one database of the state directory. Declared after the loops:
        // it is flushed and closed before them, while the loops its answers
        // are posted to still exist. Never fatal: a directory that cannot be
        // written is logged and tried again.
        auto database = store::Database::open({.dir = settings.server.state_dir});
        const ExecutorPicker connections = [&loops] { return loops.next_worker(); };
        auto state = std::make_shared<AppState>(io.get_executor(), std::move(settings),
                                                std::string(kVersion));
        Listeners listeners;
        // READY=1 for the service manager once every listener accepts.
        auto readiness = std::make_shared<service::Readiness>(emulator_config ? 2 : 1);

        // Stopping: SIGINT/SIGTERM close both listeners; idle connections
        // end at once, busy ones finish their current answer within
        // kStopGrace; then the runtime stops and the log queue is flushed.
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code& ec, int) {
            if (ec) return;
            asio::co_spawn(io, listeners.stop_and_drain(kStopGrace),
                           [&](std::exception_ptr) { loops.stop(); });
        });

        asio::co_spawn(
            io,
            [&]() -> Task<void> {
                co_await state->discover_devices();
                if (listeners.stopping()) co_return;
                if (mode == "active")
                    asio::co_spawn(io, run_poller(state, poll_interval, poll_interval_alert),
                                   asio::detached);
                else
                    asio::co_spawn(io, run_discovery_retry(state), asio::detached);
                if (emulator_config) {
                    if (auto emulator = emulator::start_emulator(
                            io.get_executor(), *emulator_config, state, "0.0.0.0", connections)) {
                        if (listeners.add(emulator)) {
                            readiness->listener_accepting();
                            asio::co_spawn(io, emulator->serve(), asio::detached);
                        }
                    }
                }

                auto router = http::build_router(state);
                const std::string address = "0.0.0.0:" + std::to_string(port);
                auto bound = http::HttpServer::bind(io.get_executor(), "0.0.0.0", port, router,
                                                    http::HttpLimits{}, connections);
                if (!bound) {
                    const auto& e = bound.error();
                    std::fprintf(stderr, "%s: %s\n", e.message.c_str(),
                                 e.cause.value_or("unknown cause").c_str());
                    exit_status = 1;
                    loops.stop();
                    co_return;
                }
                auto server = std::move(bound).value();
                if (!listeners.add(server)) co_return;
                readiness->listener_accepting();
                auto served = co_await server->serve();
                if (!served) {
                    std::fprintf(stderr, "HTTP server failed on %s: %s\n", address.c_str(),
                                 served.error().message.c_str());
                    exit_status = 1;
                    loops.stop();
                }
                // Otherwise stopped by a signal: the drain stops the runtime.
            },
            [&](std::exception_ptr e) {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& ex) {
                        std::fprintf(stderr, "Fatal error: %s\n", ex.what());
                    }
                    exit_status = 1;
                    loops.stop();
                }
            });

        loops.run();
        if (!database->flush(std::chrono::seconds(3)))
            app_log.warn("The database did not finish its last writes in time");
    }

    // Bounded: a stalled log file must not keep the process alive.
    log::finish_logging(std::move(log_guard));
    std::fflush(stdout);
    std::fflush(stderr);
    return exit_status;
}
