#include "service/readiness.hpp"

#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/logging.hpp"

namespace vh::service {
namespace {

// libsystemd is loaded for the one notification and unloaded after it:
// linked for the whole run, it and the compression and crypto libraries it
// brings would stay mapped (about a mebibyte resident) for one datagram at
// start-up. Returns sd_notify's result (0: no NOTIFY_SOCKET, nothing to
// tell; negative: -errno); `failure` names a library that could not be used.
int notify_service_manager(const char* state, std::string& failure) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || *socket_name == '\0') return 0;
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        failure = why ? why : "libsystemd.so.0 could not be loaded";
        return -ELIBACC;
    }
    auto notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(library, "sd_notify"));
    const int sent = notify ? notify(0, state) : -ENOSYS;
    ::dlclose(library);
    return sent;
}

}  // namespace

void Readiness::listener_accepting() {
    if (remaining_.fetch_sub(1) != 1) return;
    // A manager that cannot be reached must not stop a service that is
    // otherwise working: it is only logged.
    std::string failure;
    const int sent = notify_service_manager("READY=1\nSTATUS=Accepting connections", failure);
    if (sent < 0)
        log::app().warn("Could not notify the service manager: {}",
                        failure.empty() ? std::strerror(-sent) : failure);
}

}  // namespace vh::service
