#include "service/readiness.hpp"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "logging/logging.hpp"

namespace vh::service {

void Readiness::listener_accepting() {
    if (remaining_.fetch_sub(1) != 1) return;
    // 0: no NOTIFY_SOCKET, nothing to tell; negative: the manager could not
    // be reached, which must not stop a service that is otherwise working.
    const int sent = sd_notify(0, "READY=1\nSTATUS=Accepting connections");
    if (sent < 0) log::app().warn("Could not notify the service manager: {}", std::strerror(-sent));
}

}  // namespace vh::service
