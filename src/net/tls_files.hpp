#pragma once
// Every TLS file the settings name, read and checked at once: the listeners'
// certificates and keys (present, readable, matching) and the CA files of
// the upstream servers and webhooks. Start-up and --check-config both call
// this, so a configuration the check passes is one start-up accepts.
#include <memory>

#include "config/settings.hpp"
#include "net/tls.hpp"
#include "util/result.hpp"

namespace vh::net {

struct TlsFiles {
    std::shared_ptr<TlsServerContext> https;     // server.tls, when set
    std::shared_ptr<TlsServerContext> emulator;  // emulator.tls, when set
};

// The error's message names the setting, the file and the reason, and is
// meant to follow "Config error: ".
Result<TlsFiles> load_tls_files(const Settings& settings);

}  // namespace vh::net
