#pragma once
// What went wrong in an exchange with an upstream NUT server. Callers decide
// retries, reconnects and status codes on these codes; the message texts
// that travel with them are for people and logs only.
#include <system_error>

#include "model/ups.hpp"
#include "util/result.hpp"

namespace vh::upstream {

enum class Errc {
    /// The session has no connection ("Not connected").
    not_connected = 1,
    /// Name resolution or the TCP connect failed ("Failed to connect to NUT server").
    connect_failed,
    /// The server did not take the user name or password.
    login_rejected,
    /// A reply broke the line sequence of its exchange ("Unexpected response to ...").
    unexpected_reply,
    /// The server answered the request with an ERR line ("NUT Error: ...").
    server_error,
    /// A reply line was not UTF-8.
    invalid_utf8,
    /// A reply line grew past the line limit.
    line_too_long,
    /// A whole reply grew past the reply limit.
    reply_too_large,
    /// The server did not answer within a time limit.
    timed_out,
    /// The connection closed (end of stream, reset, broken pipe) before the
    /// first reply line on a connection that had completed an exchange: the
    /// server most likely dropped it while idle, and a fresh one is worth a try.
    connection_lost,
    /// Any other socket failure; the message is the system's own text.
    io_error,
    /// TLS was required and the server does not offer it, or the handshake
    /// or the check of the server's certificate failed: nothing was sent.
    tls_failed,
};

const std::error_category& error_category();

inline std::error_code make_error_code(Errc e) {
    return {static_cast<int>(e), error_category()};
}

// Whether a lookup should drop the connection and try again: the line
// sequence broke or the connection is gone. Words from the server are final.
bool worth_reconnecting(const std::error_code& code);

// Whether the error is the server saying it has no current data for the
// unit (ERR DATA-STALE or ERR DRIVER-NOT-CONNECTED), and which.
Silence silence_of(const Error& error);

}  // namespace vh::upstream

template <>
struct std::is_error_code_enum<vh::upstream::Errc> : std::true_type {};
