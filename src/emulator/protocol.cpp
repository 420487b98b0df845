#include "emulator/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/ascii.hpp"
#include "util/text.hpp"

namespace vh::emulator {
namespace {

constexpr std::string_view kOk = "OK\n";
constexpr std::string_view kDenied = "ERR ACCESS-DENIED\n";
constexpr std::string_view kInvalidArgument = "ERR INVALID-ARGUMENT\n";
constexpr std::string_view kNotSupported = "ERR CMD-NOT-SUPPORTED\n";
constexpr std::string_view kUnknownUps = "ERR UNKNOWN-UPS\n";
constexpr std::string_view kVarNotSupported = "ERR VAR-NOT-SUPPORTED\n";

}  // namespace

std::string message(ProtocolError error) {
    switch (error) {
        case ProtocolError::line_too_long:
            return fmt::format("request line longer than {} bytes", kMaxRequestLine);
        case ProtocolError::invalid_utf8:
            return "request line is not valid UTF-8";
    }
    return "protocol error";
}

// ---------------------------------------------------------------------------
// Framing

void RequestFramer::feed(std::string_view bytes) {
    // Drop what was handed out before appending, so the buffer stays bounded
    // by one request line plus one read.
    buf_.erase(0, head_);
    head_ = 0;
    buf_.append(bytes);
}

void RequestFramer::shrink(std::size_t keep) {
    if (head_ != buf_.size()) return;
    buf_.clear();
    head_ = 0;
    scanned_ = 0;
    if (buf_.capacity() > keep) std::string().swap(buf_);
}

RequestFramer::Status RequestFramer::next(std::string_view& line) {
    const std::string_view pending(buf_.data() + head_, buf_.size() - head_);
    if (auto lf = pending.find('\n', scanned_); lf != std::string_view::npos) {
        if (lf > kMaxRequestLine) return Status::too_long;
        line = pending.substr(0, lf);
        head_ += lf + 1;
        scanned_ = 0;
        return Status::line;
    }
    if (pending.size() > kMaxRequestLine) return Status::too_long;
    if (eof_) {
        if (pending.empty()) return Status::end;
        line = pending;
        head_ = buf_.size();
        scanned_ = 0;
        return Status::line;
    }
    scanned_ = pending.size();
    return Status::need_more;
}

// ---------------------------------------------------------------------------
// Requests

std::optional<Request> parse_request(std::string_view raw, ProtocolError& error) {
    if (!is_valid_utf8(raw)) {
        error = ProtocolError::invalid_utf8;
        return std::nullopt;
    }
    Request r;
    r.line = trim_unicode(raw);
    r.words = split_unicode_whitespace(r.line);
    return r;
}

std::string loggable_request(const Request& request) {
    // The password never reaches the log, whatever case it is sent in.
    if (!request.words.empty() && iequals_ascii(request.words[0], "PASSWORD"))
        return std::string(request.words[0]) + " ****";
    return loggable(request.line);
}

// ---------------------------------------------------------------------------
// Command table and login

CommandTable::CommandTable(Credentials credentials) : credentials_(std::move(credentials)) {
    auth_ = (credentials_.username || credentials_.password) ? Auth::unauthenticated
                                                             : Auth::authenticated;
}

AuthEvent CommandTable::on_username(const std::vector<std::string_view>& w) {
    if (!credentials_.username) return AuthEvent::none;
    if (w.size() >= 2 && constant_time_equals(w[1], *credentials_.username)) {
        auth_ = Auth::username_accepted;
        return AuthEvent::none;
    }
    auth_ = Auth::unauthenticated;
    return AuthEvent::username_rejected;
}

AuthEvent CommandTable::on_password(const std::vector<std::string_view>& w) {
    if (!credentials_.password) return AuthEvent::none;
    if (auth_ != Auth::username_accepted) {
        auth_ = Auth::unauthenticated;
        return AuthEvent::none;
    }
    if (w.size() >= 2 && constant_time_equals(w[1], *credentials_.password)) {
        auth_ = Auth::authenticated;
        return AuthEvent::authenticated;
    }
    auth_ = Auth::unauthenticated;
    return AuthEvent::password_rejected;
}

Outcome CommandTable::handle(const std::vector<std::string_view>& w, std::string& out) {
    Outcome outcome;
    const std::string_view cmd = w[0];
    // Reads are refused before their arguments are looked at.
    const auto denied = [&] {
        if (logged_in()) return false;
        out += kDenied;
        return true;
    };
    if (cmd == "USERNAME") {
        outcome.auth = on_username(w);
        out += kOk;
    } else if (cmd == "PASSWORD") {
        outcome.auth = on_password(w);
        out += kOk;
    } else if (cmd == "VER") {
        out += kEmulatorVersionReply;
        out += '\n';
    } else if (cmd == "LOGOUT") {
        out += "OK Goodbye\n";
        outcome.close = true;
    } else if (cmd == "STARTTLS") {
        out += "ERR FEATURE-NOT-SUPPORTED\n";
    } else if (cmd == "LIST") {
        if (denied()) return outcome;
        if (w.size() < 2) {
            out += kInvalidArgument;
        } else if (w[1] == "UPS") {
            outcome.query.lookup = Lookup::ups_list;
        } else if (w[1] == "VAR") {
            if (w.size() < 3) {
                out += kInvalidArgument;
            } else {
                outcome.query.lookup = Lookup::variables;
                outcome.query.ups = w[2];
            }
        } else {
            out += kNotSupported;
        }
    } else if (cmd == "GET") {
        if (denied()) return outcome;
        if (w.size() < 4 || w[1] != "VAR") {
            out += kInvalidArgument;
        } else {
            outcome.query.lookup = Lookup::variable;
            outcome.query.ups = w[2];
            outcome.query.var = w[3];
        }
    } else if (cmd == "LISTVARS") {
        if (denied()) return outcome;
        if (w.size() < 2) {
            out += kInvalidArgument;
        } else {
            outcome.query.lookup = Lookup::variables;
            outcome.query.ups = w[1];
        }
    } else if (cmd == "REQ") {
        if (denied()) return outcome;
        // "REQ <var>@<ups>", exactly one '@'.
        const auto at = w.size() < 2 ? std::string_view::npos : w[1].find('@');
        if (at == std::string_view::npos || w[1].find('@', at + 1) != std::string_view::npos) {
            out += kInvalidArgument;
        } else {
            outcome.query.lookup = Lookup::variable;
            outcome.query.ups = w[1].substr(at + 1);
            outcome.query.var = w[1].substr(0, at);
        }
    } else {
        out += kNotSupported;
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// The connection's codec

ServerCodec::ServerCodec(Credentials credentials) : commands_(std::move(credentials)) {}

ServerCodec::Event ServerCodec::feed(std::string_view bytes, Input input) {
    using Kind = Event::Kind;
    if (!bytes.empty()) framer_.feed(bytes);
    if (input == Input::end) framer_.feed_end();
    Event event;
    std::string_view raw;
    switch (framer_.next(raw)) {
        case RequestFramer::Status::need_more:
            return event;
        case RequestFramer::Status::end:
            event.kind = Kind::close;
            return event;
        case RequestFramer::Status::too_long:
            event.kind = Kind::failed;
            event.error = ProtocolError::line_too_long;
            return event;
        case RequestFramer::Status::line:
            break;
    }
    ProtocolError error{};
    auto request = parse_request(raw, error);
    if (!request) {
        event.kind = Kind::failed;
        event.error = error;
        return event;
    }
    request_ = std::move(*request);
    event.request = &request_;
    event.kind = Kind::reply;
    // An empty line gets no reply; the caller still logs it.
    if (request_.words.empty()) return event;
    out_.clear();
    const Outcome outcome = commands_.handle(request_.words, out_);
    event.auth = outcome.auth;
    event.query = outcome.query;
    event.reply = out_;
    if (outcome.close)
        event.kind = Kind::close;
    else if (outcome.query.lookup != Lookup::none)
        event.kind = Kind::lookup;
    return event;
}

// ---------------------------------------------------------------------------
// Replies

void append_quoted_value(std::string& out, std::string_view value) {
    for (const char ch : value) {
        switch (ch) {
            // Escaped as upsd does, so clients that do not unescape (PyNUT,
            // node-nut) read the same text from us as from upsd.
            case '"':
            case '\\':
            case '#':
                out += '\\';
                out += ch;
                break;
            // A line break inside a value would end the reply line early and
            // let the rest read as a reply of its own.
            case '\n':
            case '\r':
                out += ' ';
                break;
            default:
                out += ch;
        }
    }
}

void append_var_line(std::string& out, std::string_view ups, std::string_view var,
                     std::string_view value) {
    out += "VAR ";
    out += ups;
    out += ' ';
    out += var;
    out += " \"";
    append_quoted_value(out, value);
    out += "\"\n";
}

void format_ups_list(std::string& out, const std::vector<VirtualUpsConfig>& virtual_ups,
                     const std::vector<std::string_view>& device_names) {
    out += "BEGIN LIST UPS\n";
    for (const auto& v : virtual_ups) {
        out += "UPS ";
        out += v.name;
        out += " \"";
        append_quoted_value(out, v.description ? *v.description : "Virtual UPS");
        out += "\"\n";
    }
    for (const std::string_view name : device_names) {
        const bool shadowed =
            std::any_of(virtual_ups.begin(), virtual_ups.end(),
                        [&](const VirtualUpsConfig& v) { return v.name == name; });
        if (shadowed) continue;
        out += "UPS ";
        out += name;
        out += " \"Real Device\"\n";
    }
    out += "END LIST UPS\n";
}

void format_variable(std::string& out, std::string_view ups, std::string_view var,
                     const VariableTexts* variables) {
    if (!variables) {
        out += kUnknownUps;
        return;
    }
    auto it = variables->find(std::string(var));
    if (it == variables->end()) {
        out += kVarNotSupported;
        return;
    }
    append_var_line(out, ups, var, it->second);
}

void format_variables(std::string& out, std::string_view ups, const VariableTexts* variables) {
    if (!variables) {
        out += kUnknownUps;
        return;
    }
    std::vector<const VariableTexts::value_type*> sorted;
    sorted.reserve(variables->size());
    for (const auto& kv : *variables) sorted.push_back(&kv);
    // std::string compares as unsigned bytes: plain byte order.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    out += "BEGIN LIST VAR ";
    out += ups;
    out += '\n';
    for (const auto* kv : sorted) append_var_line(out, ups, kv->first, kv->second);
    out += "END LIST VAR ";
    out += ups;
    out += '\n';
}

}  // namespace vh::emulator
