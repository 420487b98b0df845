#pragma once
// The client end of one connection to an upstream NUT server.
//
// Message texts of the errors are an interface: lookups retry on
// "Unexpected response" / "Not connected", HTTP answers 404 on "not found".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/async.hpp"
#include "util/result.hpp"

namespace vh {

using UpsVariables = std::unordered_map<std::string, std::string>;
using NutClientError = Error;

struct NutClientTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read_line{10000};  // per reply line, and per write
};

// Longest reply line accepted; a longer line fails the exchange.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;

class NutClient {
public:
    NutClient(Executor ex, std::string host, std::uint16_t port, NutClientTimeouts timeouts = {});
    ~NutClient();
    NutClient(const NutClient&) = delete;
    NutClient& operator=(const NutClient&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    bool is_connected() const;

    Task<Result<void>> connect();
    Task<Result<void>> login(const std::optional<std::string>& username,
                             const std::optional<std::string>& password);
    void disconnect();
    Task<Result<void>> send_command(std::string_view command);
    Task<Result<std::string>> read_line();
    Task<Result<std::vector<std::string>>> list_ups();
    Task<Result<UpsVariables>> list_vars(std::string_view ups);

    // True when the last failed exchange broke at its very start on a
    // connection that had already completed an exchange, by end of stream,
    // reset or broken pipe: the server most likely closed the idle
    // connection, and a reconnect is worth one retry.
    bool failed_on_stale_connection() const { return stale_failure_; }

    // How many operations ended because the server did not answer within a
    // time limit (connect, write, or a reply line). Safe to read without the
    // owner's mutex, so that a task waiting for the client can tell whether
    // the server left someone else unanswered meanwhile.
    std::uint64_t time_limit_failures() const {
        return time_limit_failures_.load(std::memory_order_relaxed);
    }
    // The error of the latest such failure, until the server next answers.
    const std::optional<Error>& unanswered() const { return unanswered_; }

private:
    struct Conn;
    Executor ex_;
    std::string host_;
    std::uint16_t port_;
    NutClientTimeouts timeouts_;
    std::shared_ptr<Conn> conn_;
    bool stale_failure_ = false;
    std::atomic<std::uint64_t> time_limit_failures_{0};
    std::optional<Error> unanswered_;
    Error time_limit_failure(Error e);

    struct LineRead;
    Task<Result<LineRead>> read_line_raw();
    Task<Result<std::string>> first_reply_line(bool& at_eof);
};

// Decodes the backslash escapes of a quoted NUT value (\" \\ and any \x -> x).
std::string nut_unescape(std::string_view quoted_body);
// Escapes " and \ with a backslash for a quoted NUT value.
std::string nut_escape(std::string_view value);

}  // namespace vh
