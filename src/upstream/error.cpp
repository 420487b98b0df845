/*
 * Gives upstream error codes their texts and sorts failures for callers. Codes built by
 * make_error_code point at the one category object here, which supplies their message.
 * Reconnecting is decided from the code alone, while the kind of silence has to be read out of the
 * message text.
 */
#include "upstream/error.hpp"

#include <string>

namespace vh::upstream {
namespace {

class Category final : public std::error_category {
  public:
    const char* name() const noexcept override { return "upstream"; }
    std::string message(int code) const override {
        switch (static_cast<Errc>(code)) {
            case Errc::not_connected:
                return "not connected";
            case Errc::connect_failed:
                return "connect failed";
            case Errc::login_rejected:
                return "login rejected";
            case Errc::unexpected_reply:
                return "unexpected reply";
            case Errc::server_error:
                return "server error";
            case Errc::invalid_utf8:
                return "invalid UTF-8";
            case Errc::line_too_long:
                return "reply line too long";
            case Errc::reply_too_large:
                return "reply too large";
            case Errc::timed_out:
                return "timed out";
            case Errc::connection_lost:
                return "connection lost";
            case Errc::io_error:
                return "input/output error";
            case Errc::tls_failed:
                return "TLS failed";
        }
        // Reached by a number outside Errc, such as 0, as the enumerators start at 1.
        return "unknown upstream error";
    }
};

}  // namespace

const std::error_category& error_category() {
    // Error codes compare categories by address, so there must be just one instance.
    static const Category category;
    return category;
}

bool worth_reconnecting(const std::error_code& code) {
    // Value and category must both match; a time-out or an ERR reply gives false.
    return code == Errc::unexpected_reply || code == Errc::not_connected ||
           code == Errc::connection_lost;
}

Silence silence_of(const Error& error) {
    if (error.code != Errc::server_error) return Silence::none;
    // The message carries the server's line: "NUT Error: ERR DATA-STALE".
    const std::string_view text = error.message;
    // The search is case-sensitive, so "Error: " in the prefix doesn't match.
    const auto at = text.find("ERR ");
    if (at == std::string_view::npos) return Silence::none;
    std::string_view word = text.substr(at + 4);
    // Without a further space find gives npos and the whole rest is kept: "DATA-STALE extra" and
    // "DATA-STALE" both yield "DATA-STALE".
    word = word.substr(0, word.find(' '));
    if (word == silence_word(Silence::data_stale)) return Silence::data_stale;
    if (word == silence_word(Silence::driver_not_connected)) return Silence::driver_not_connected;
    return Silence::none;
}

}  // namespace vh::upstream
