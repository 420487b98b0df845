#include "service/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "logging/logging.hpp"

namespace vh::service {
namespace {

// The service manager's notification protocol: one datagram of
// newline-separated assignments to the AF_UNIX socket named in
// NOTIFY_SOCKET, a path or, after '@', an abstract name. Sent by hand rather
// than through libsystemd: that library and the compression and crypto
// libraries it loads would stay mapped for the whole run (about a mebibyte
// of resident memory) for one datagram at start-up.
// Returns 0 when NOTIFY_SOCKET is not set, 1 when sent, -errno on failure.
int notify_service_manager(std::string_view state) {
    const char* socket_name = std::getenv("NOTIFY_SOCKET");
    if (socket_name == nullptr || *socket_name == '\0') return 0;
    const std::string_view name(socket_name);
    if (name.front() != '/' && name.front() != '@') return -EAFNOSUPPORT;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path keeps its terminating zero inside sun_path; an abstract name
    // is exactly its bytes after the leading zero.
    const bool abstract = name.front() == '@';
    if (name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) return -EINVAL;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (abstract) address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    const int send_error = errno;
    ::close(fd);
    if (sent < 0) return -send_error;
    return 1;
}

}  // namespace

void Readiness::listener_accepting() {
    if (remaining_.fetch_sub(1) != 1) return;
    // 0: no NOTIFY_SOCKET, nothing to tell; negative: the manager could not
    // be reached, which must not stop a service that is otherwise working.
    const int sent = notify_service_manager("READY=1\nSTATUS=Accepting connections");
    if (sent < 0) log::app().warn("Could not notify the service manager: {}", std::strerror(-sent));
}

}  // namespace vh::service
