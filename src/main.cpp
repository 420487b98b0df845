// Entry point: reads the command line and configuration, sets up logging,
// builds the shared state and wires the upstream poller, the NUT emulator and
// the HTTP server onto the event loops (one main loop, one worker per core).
// Four steps: load, start_services, run_until_signal, stop.
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "config/describe.hpp"
#include "config/settings.hpp"
#include "emulator/emulator.hpp"
#include "history/recorder.hpp"
#include "http/http_server.hpp"
#include "http/router.hpp"
#include "logging/logging.hpp"
#include "net/server.hpp"
#include "net/tls.hpp"
#include "net/tls_files.hpp"
#include "notify/notify.hpp"
#include "runtime/loops.hpp"
#include "service/readiness.hpp"
#include "state/app_state.hpp"
#include "store/store.hpp"
#include "util/descriptor_limit.hpp"
#include "util/version.hpp"

namespace {

using namespace vh;

// How long busy connections may take to finish their answer once a stop
// signal arrived; the process then exits whatever is still open.
constexpr std::chrono::seconds kStopGrace{3};

// The listeners that are up, as the stop signal sees them. A signal during
// start-up keeps the ones not yet bound from starting.
class Listeners {
  public:
    // False when stopping already: the caller drops the server.
    bool add(std::shared_ptr<net::Server> server) {
        std::lock_guard lk(m_);
        if (stopping_) return false;
        servers_.push_back(std::move(server));
        return true;
    }

    bool stopping() const {
        std::lock_guard lk(m_);
        return stopping_;
    }

    // Every listener stops accepting at once; then all drain within `grace`.
    Task<void> stop_and_drain(std::chrono::milliseconds grace) {
        std::vector<std::shared_ptr<net::Server>> servers;
        {
            std::lock_guard lk(m_);
            stopping_ = true;
            servers = servers_;
        }
        for (const auto& server : servers) server->stop();
        const auto deadline = std::chrono::steady_clock::now() + grace;
        for (const auto& server : servers) {
            const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                       std::chrono::steady_clock::duration::zero());
            co_await server->drain(std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
    }

  private:
    mutable std::mutex m_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<net::Server>> servers_;
};

// The completion of a task spawned for the life of the service: an exception
// that ends it is logged, never lost.
auto log_if_failed(std::string_view task) {
    return [task](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::app().error("{} ended with an error: {}", task, ex.what());
        } catch (...) {
            log::app().error("{} ended with an unknown error", task);
        }
    };
}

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

// The certificates of the TLS listeners, read before anything listens: a
// listener asked for TLS never serves without it.
struct Certificates {
    std::optional<http::HttpsOptions> https;
    std::shared_ptr<net::TlsServerContext> emulator;
    // Every server context, for SIGHUP to read again.
    std::vector<std::shared_ptr<net::TlsServerContext>> contexts;
};

// What start-up has once the configuration is read and logging is up.
struct Loaded {
    Settings settings;
    std::unique_ptr<log::LogGuard> log_guard;
    Certificates certificates;
};

Certificates load_certificates(const Settings& settings, net::TlsFiles files) {
    Certificates out;
    if (const auto& tls = settings.server.tls) {
        out.https =
            http::HttpsOptions{files.https, std::chrono::milliseconds(tls->handshake_timeout_ms)};
        out.contexts.push_back(std::move(files.https));
        log::app().info("HTTPS with certificate {}", tls->cert_file);
    }
    if (files.emulator) {
        out.emulator = files.emulator;
        out.contexts.push_back(std::move(files.emulator));
        log::nut_server().info("NUT Emulator offers STARTTLS with certificate {}",
                               settings.emulator->tls->cert_file);
    }
    return out;
}

// Step 1: the configuration, then logging. An exit status when the process
// ends here (a configuration error, --check-config, no log file).
std::variant<Loaded, int> load(const Args& args) {
    auto loaded = load_settings(args.config);
    if (!loaded) {
        std::fprintf(stderr, "Config error: %s\n", loaded.error().message.c_str());
        return 1;
    }
    Settings settings = std::move(loaded).value();
    if (auto checked = notify::check_config(settings); !checked) {
        std::fprintf(stderr, "Config error: %s\n", checked.error().message.c_str());
        return 1;
    }
    // Every file start-up reads, read for --check-config too.
    auto tls_files = net::load_tls_files(settings);
    if (!tls_files) {
        std::fprintf(stderr, "Config error: %s\n", tls_files.error().message.c_str());
        return 1;
    }
    if (args.check_config) {
        std::fputs(describe_configuration(args.config, settings).c_str(), stdout);
        return 0;
    }
    auto guard = log::init_logging(settings.logging);
    if (!guard) {
        std::fprintf(stderr, "Failed to set up logging: %s\n", guard.error().message.c_str());
        return 1;
    }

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
    app_log.info("Mode: {}", settings.server.mode);
    app_log.info("Listening on port: {}", settings.server.port);
    for (const auto& notice : settings.notices) app_log.warn("{}", notice);
    for (const auto& file : files_exposing_secrets(args.config, settings))
        app_log.warn(
            "{} holds a secret and every local user can read it: make it readable only by root "
            "and the service (for example chmod 0640, group volthaven)",
            file);
    auto certificates = load_certificates(settings, std::move(tls_files).value());
    return Loaded{std::move(settings), std::move(guard).value(), std::move(certificates)};
}

// The running service: the event loops, the shared state and the listeners.
class Service {
  public:
    Service(Settings settings, Certificates certificates)
        : loops_(worker_count()),
          // Never fatal: a directory that cannot be written is logged and
          // tried again.
          database_(store::Database::open({.dir = settings.server.state_dir})),
          history_(std::make_shared<history::Recorder>(database_, settings)),
          notifier_(std::make_shared<notify::Notifier>(loops_.main_executor(), database_,
                                                       notify::history_source(history_, settings),
                                                       settings)),
          emulator_config_(settings.emulator),
          port_(settings.server.port),
          plain_loopback_port_(settings.server.tls ? settings.server.tls->plain_loopback_port
                                                   : std::nullopt),
          certificates_(std::move(certificates)),
          state_(std::make_shared<AppState>(loops_.main().get_executor(), std::move(settings),
                                            std::string(kVersion), database_)),
          // READY=1 for the service manager once every listener accepts.
          readiness_(std::make_shared<service::Readiness>((emulator_config_ ? 2 : 1) +
                                                          (plain_loopback_port_ ? 1 : 0))) {
        // The history observes the state from its first discovery on.
        if (history_->enabled()) {
            history_->start();
            state_->set_observer(history_);
            asio::co_spawn(loops_.main(),
                           history_->run_maintenance(
                               std::chrono::seconds(history_->config().maintenance_interval)),
                           log_if_failed("History retention"));
            // Reads the history's events from where the last run left off.
            notifier_->start();
        }
    }

    // Steps 2 and 3; returns the exit status.
    int run() {
        asio::signal_set signals(loops_.main(), SIGINT, SIGTERM);
        signals.async_wait([this](const boost::system::error_code& ec, int) {
            if (!ec) begin_stop();
        });
        // SIGHUP reads the certificates again; connections already open keep
        // theirs. Caught only when TLS is configured: otherwise the signal
        // does what it always did.
        std::optional<asio::signal_set> reload;
        if (!certificates_.contexts.empty()) {
            reload.emplace(loops_.main(), SIGHUP);
            wait_for_reload(*reload);
        }
        asio::co_spawn(loops_.main(), start_services(), [this](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                std::fprintf(stderr, "Fatal error: %s\n", ex.what());
            }
            fail();
        });
        run_until_signal();
        if (history_->enabled()) history_->stop();
        if (!database_->flush(std::chrono::seconds(3)))
            log::app().warn("The database did not finish its last writes in time");
        return exit_status_;
    }

  private:
    // One worker loop per CPU this process may use.
    static std::size_t worker_count() {
        const auto cpus = runtime::allowed_cpus();
        return cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cpus.size();
    }

    // Step 2: the listeners, at once: a server that is slow or hung at start
    // must not keep /ping, /metrics or the emulator from answering (nor the
    // service manager from hearing that the service is ready). Discovery
    // and the cache's keeper run beside them.
    Task<void> start_services() {
        asio::io_context& io = loops_.main();
        const ExecutorPicker connections = [this] { return loops_.next_worker(); };
        asio::co_spawn(io, discover_then_keep(), log_if_failed("Discovery"));

        if (emulator_config_) {
            if (auto emulator =
                    emulator::start_emulator(io.get_executor(), *emulator_config_, state_,
                                             "0.0.0.0", connections, certificates_.emulator)) {
                if (listeners_.add(emulator)) {
                    readiness_->listener_accepting();
                    asio::co_spawn(io, serve_emulator(emulator), log_if_failed("The emulator"));
                }
            }
        }

        auto router = http::build_router(state_, history_, notifier_);
        if (plain_loopback_port_ && !start_plain_beside(router, connections)) {
            fail();
            co_return;
        }
        auto bound = http::bind_http_server(io.get_executor(), "0.0.0.0", port_, router,
                                            http::HttpLimits{}, connections, certificates_.https);
        if (!bound) {
            const auto& e = bound.error();
            std::fprintf(stderr, "%s: %s\n", e.message.c_str(),
                         e.cause.value_or("unknown cause").c_str());
            fail();
            co_return;
        }
        auto server = std::move(bound).value();
        if (!listeners_.add(server)) co_return;
        readiness_->listener_accepting();
        auto served = co_await server->serve();
        if (!served) {
            std::fprintf(stderr, "HTTP server failed on 0.0.0.0:%u: HTTP listener failed: %s\n",
                         static_cast<unsigned>(port_), served.error().message.c_str());
            fail();
        }
        // Otherwise stopped by a signal: the drain stops the runtime.
    }

    // Each server is listed as it answers; then the cache is kept current.
    // In active mode, and in either mode while anything watches the units
    // over time (the history, a notification target, a virtual UPS), every
    // server is polled on the poll interval, so that what happens upstream
    // is seen whether or not anyone reads or scrapes. Otherwise (passive
    // mode and nothing watching) scrapes and reads refresh the cache, and
    // servers down at start are asked again until listed.
    Task<void> discover_then_keep() {
        co_await state_->discover_devices();
        if (listeners_.stopping()) co_return;
        const auto& config = state_->config();
        const auto& server_cfg = config.server;
        const bool watched = history_->enabled() || !config.notify.targets.empty() ||
                             (config.emulator && !config.emulator->virtual_ups.empty());
        const auto normal = server_cfg.poll_interval;
        const auto alert = server_cfg.poll_interval_alert;
        if (server_cfg.poll_mode() == Mode::active)
            log::app().info("Active mode poller started (normal: {}s, alert: {}s)", normal, alert);
        else if (watched)
            log::app().info(
                "Passive mode: polling for the history, notifications and virtual UPS entries "
                "(normal: {}s, alert: {}s); scrapes refresh as well",
                normal, alert);
        if (server_cfg.poll_mode() == Mode::active || watched)
            co_await run_poller(state_, normal, alert);
        else
            co_await run_discovery_retry(state_);
    }

    void wait_for_reload(asio::signal_set& signal) {
        signal.async_wait([this, &signal](const boost::system::error_code& ec, int) {
            if (ec) return;
            for (const auto& ctx : certificates_.contexts) {
                if (auto r = ctx->reload())
                    log::app().info("Reloaded TLS certificate {}", ctx->files().cert_file);
                else
                    log::app().error("Keeping the current TLS certificate: {}: {}",
                                     r.error().message, r.error().cause.value_or(""));
            }
            wait_for_reload(signal);
        });
    }

    // Plain HTTP for local tools beside HTTPS, on loopback only. False when
    // it cannot listen (start-up fails).
    bool start_plain_beside(const std::shared_ptr<http::Router>& router,
                            const ExecutorPicker& connections) {
        asio::io_context& io = loops_.main();
        auto plain = http::bind_http_server(io.get_executor(), "127.0.0.1", *plain_loopback_port_,
                                            router, http::HttpLimits{}, connections);
        if (!plain) {
            const auto& e = plain.error();
            std::fprintf(stderr, "%s: %s\n", e.message.c_str(),
                         e.cause.value_or("unknown cause").c_str());
            return false;
        }
        auto server = std::move(plain).value();
        if (!listeners_.add(server)) return true;
        log::app().info("Plain HTTP on 127.0.0.1:{}", *plain_loopback_port_);
        readiness_->listener_accepting();
        asio::co_spawn(io, serve_plain(server), log_if_failed("The plain HTTP listener"));
        return true;
    }

    static Task<void> serve_plain(std::shared_ptr<net::Server> server) {
        auto served = co_await server->serve();
        if (!served) log::app().error("Plain HTTP listener failed: {}", served.error().message);
    }

    // A failed emulator listener is logged; the rest of the service goes on.
    static Task<void> serve_emulator(std::shared_ptr<net::Server> emulator) {
        auto served = co_await emulator->serve();
        if (!served)
            log::nut_server().error("NUT Emulator listener failed: {}", served.error().message);
    }

    // Step 3: runs the loops until a signal's drain (or a failure) stops them.
    void run_until_signal() { loops_.run(); }

    // SIGINT/SIGTERM close every listener; idle connections end at once,
    // busy ones finish their current answer within kStopGrace; then the
    // runtime stops.
    void begin_stop() {
        asio::co_spawn(loops_.main(), listeners_.stop_and_drain(kStopGrace),
                       [this](std::exception_ptr) { loops_.stop(); });
    }

    void fail() {
        exit_status_ = 1;
        loops_.stop();
    }

    // Destroyed last, after every thread has left run(): tasks still
    // suspended then (the poller, upstream sessions, a start-up still
    // discovering) are unwound with them.
    runtime::Loops loops_;
    // The one database of the state directory. After the loops: it is
    // flushed and closed before them, while the loops its answers are
    // posted to still exist.
    std::shared_ptr<store::Database> database_;
    std::shared_ptr<history::Recorder> history_;
    std::shared_ptr<notify::Notifier> notifier_;
    const std::optional<NutEmulatorConfig> emulator_config_;
    const std::uint16_t port_;
    const std::optional<std::uint16_t> plain_loopback_port_;
    const Certificates certificates_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<service::Readiness> readiness_;
    Listeners listeners_;
    int exit_status_ = 0;
};

// Step 4: the last log lines reach the file within a bound (a stalled file
// must not keep the process alive), then the process ends.
int stop(std::unique_ptr<log::LogGuard> log_guard, int exit_status) {
    log::finish_logging(std::move(log_guard));
    std::fflush(stdout);
    std::fflush(stderr);
    return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    // Output to a closed console (a pipe whose reader has gone) fails and is
    // lost; it must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    Args args;
    if (auto status = parse_args(argc, argv, args)) return *status;
    auto loaded = load(args);
    if (auto* status = std::get_if<int>(&loaded)) return *status;
    auto& [settings, log_guard, certificates] = std::get<Loaded>(loaded);
    int exit_status = 0;
    {
        Service service(std::move(settings), std::move(certificates));
        exit_status = service.run();
    }
    return stop(std::move(log_guard), exit_status);
}
