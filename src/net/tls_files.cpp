/*
 * Builds TLS contexts from the configured files, stopping at the first failure, which comes back
 * with its setting's name in front. The two listener contexts are returned for use; those built
 * for upstream servers and notify targets only prove that their CA files load, and are dropped.
 */
#include "net/tls_files.hpp"

#include <string>

namespace vh::net {
namespace {

// The cause is folded into the message, since the new error carries none: message A with cause B
// ends as A: B after the setting's name.
Error named(const std::string& setting, const Error& e) {
    std::string message = "`" + setting + "`: " + e.message;
    if (e.cause && !e.cause->empty()) message += ": " + *e.cause;
    return make_error(std::move(message));
}

}  // namespace

Result<TlsFiles> load_tls_files(const Settings& settings) {
    TlsFiles out;
    if (const auto& tls = settings.server.tls) {
        auto ctx = TlsServerContext::load({tls->cert_file, tls->key_file});
        if (!ctx) return named("server.tls", ctx.error());
        out.https = std::move(ctx).value();
    }
    if (settings.emulator && settings.emulator->tls) {
        const auto& tls = *settings.emulator->tls;
        auto ctx = TlsServerContext::load({tls.cert_file, tls.key_file});
        if (!ctx) return named("emulator.tls", ctx.error());
        out.emulator = std::move(ctx).value();
    }
    // A CA file is read when a connection first needs it; one that cannot be
    // read would fail every connection to that server, so it is read now.
    for (std::size_t i = 0; i < settings.nut_servers.size(); ++i) {
        const auto& server = settings.nut_servers[i];
        // With starttls off the CA file is not opened, even when one is set.
        if (server.starttls == "off" || !server.tls_ca_file) continue;
        TlsClientOptions options;
        // Host and fingerprint stay unset: loading the CA file needs neither.
        options.ca_file = *server.tls_ca_file;
        if (auto ctx = make_client_context(options); !ctx)
            return named("nut_servers[" + std::to_string(i) + "].tls_ca_file", ctx.error());
    }
    for (std::size_t i = 0; i < settings.notify.targets.size(); ++i) {
        const auto& target = settings.notify.targets[i];
        if (!target.ca_file) continue;
        TlsClientOptions options;
        options.ca_file = *target.ca_file;
        if (auto ctx = make_client_context(options); !ctx)
            return named("notify.targets[" + std::to_string(i) + "].ca_file", ctx.error());
    }
    return out;
}

}  // namespace vh::net
