/*
 * Checks that the service reports readiness with a single datagram to the socket named in
 * NOTIFY_SOCKET, and not before its last listener accepts. One test binds a real datagram socket,
 * points the variable at it and reads what arrives; the other uses unusable addresses and reads
 * the log instead. Environment and logger are shared by the whole process, so small scope objects
 * change them and put them back after each row. The socket has to be bound and the variable set
 * before the listeners report.
 */
#include "service/readiness.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "logging/logging.hpp"

namespace {

// Sets or unsets NOTIFY_SOCKET for one scope.
class ScopedNotifySocket {
  public:
    explicit ScopedNotifySocket(std::optional<std::string> value) {
        // Copied into a string before the variable changes, because setenv and unsetenv may
        // invalidate the pointer from getenv.
        if (const char* old = std::getenv("NOTIFY_SOCKET")) old_ = old;
        set(value);
    }
    ~ScopedNotifySocket() { set(old_); }
    // A copy would restore the variable a second time, possibly after a later scope has set it.
    ScopedNotifySocket(const ScopedNotifySocket&) = delete;
    ScopedNotifySocket& operator=(const ScopedNotifySocket&) = delete;

  private:
    // No value removes the variable, while an empty string leaves it set but empty. The second
    // test has a row for each.
    static void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv("NOTIFY_SOCKET", value->c_str(), 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
    }
    std::optional<std::string> old_;
};

// A datagram socket standing in for the service manager, bound to a path or
// (name starting with '@') to an abstract name.
class ManagerSocket {
  public:
    // The name must not be empty and has to fit into sun_path together with a terminating zero.
    explicit ManagerSocket(const std::string& name) {
        // Non-blocking, so take() can report that nothing has arrived instead of waiting forever.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name.data(), name.size());
        // An abstract name is exactly as long as the address length says, so a counted trailing
        // zero would make it a different name. "@vh-readiness-7" counts 15 bytes, the '@' being
        // replaced by the leading zero byte.
        socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
        if (name.front() == '@')
            address.sun_path[0] = '\0';
        else
            ++length;  // the path's terminating zero
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0)
            throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
    }
    // Closing does not remove the file that bind made for a path; the test deletes its directory
    // afterwards.
    ~ManagerSocket() { ::close(fd_); }
    ManagerSocket(const ManagerSocket&) = delete;
    ManagerSocket& operator=(const ManagerSocket&) = delete;

    // The next datagram, or nothing when none has arrived (the sender's
    // sendto has returned by the time this is called, so a sent datagram is
    // already queued).
    std::optional<std::string> take() const {
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    int fd_ = -1;
};

// Lines logged by log::app() while it exists.
class CapturedLog {
  public:
    CapturedLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        // Just level and message, without a time, so a test can compare the whole text.
        sink_->set_pattern("%l %v");
        vh::log::app().sinks().push_back(sink_);
    }
    // Removes the last sink, so any sink added during this object's life must be gone by now.
    ~CapturedLog() { vh::log::app().sinks().pop_back(); }
    std::string text() const { return out_.str(); }

  private:
    // Declared before the sink, which keeps a reference to it, so the stream is built first and
    // destroyed last.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

constexpr const char* kReady = "READY=1\nSTATUS=Accepting connections";

TEST(Readiness, TellsTheManagerOnceTheLastListenerAccepts) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vh-readiness-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string names[] = {
        (dir / "notify").string(),
        "@vh-readiness-" + std::to_string(::getpid()),
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        ManagerSocket manager(name);
        ScopedNotifySocket env(name);
        vh::service::Readiness readiness(2);
        readiness.listener_accepting();
        EXPECT_EQ(manager.take(), std::nullopt) << "sent before every listener accepts";
        readiness.listener_accepting();
        EXPECT_EQ(manager.take(), std::string(kReady));
        EXPECT_EQ(manager.take(), std::nullopt) << "sent more than once";
    }
    std::filesystem::remove_all(dir);
}

TEST(Readiness, AManagerThatCannotBeReachedIsOnlyLogged) {
    // Unset and empty both mean there is no manager to tell, which is no error. The last row is
    // 201 bytes long, more than the 108 that sun_path holds on Linux.
    struct Row {
        std::optional<std::string> notify_socket;
        std::string logged;  // empty: nothing logged
    } rows[] = {
        {std::nullopt, ""},
        {"", ""},
        {"/nonexistent-vh-dir/notify", "No such file or directory"},
        {"relative/notify", "Invalid argument"},
        {"vsock:2:999", "Invalid argument"},
        {"/" + std::string(200, 'x'), "File name too long"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.notify_socket.value_or("(unset)"));
        ScopedNotifySocket env(row.notify_socket);
        CapturedLog log;
        // With one listener, the single call below is already the last and triggers the attempt.
        vh::service::Readiness readiness(1);
        readiness.listener_accepting();
        if (row.logged.empty())
            EXPECT_EQ(log.text(), "");
        else
            EXPECT_EQ(log.text(),
                      "warning Could not notify the service manager: " + row.logged + "\n");
    }
}

}  // namespace
