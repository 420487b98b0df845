/*
 * Turns the bytes of one NUT client connection into requests and settles the replies, with no
 * socket or waiting of its own. ServerCodec::feed() passes bytes to the framer, takes at most one
 * line from it, has parse_request() split that into words and lets CommandTable::handle() act on
 * them. The outcome is a finished reply, a lookup the caller must answer, the start of TLS, or a
 * close. For the login family the caller first learns whether the UPS exists, then calls
 * complete_handshake(). An event's request lives in the codec and its words can point into the
 * framer's buffer, so both hold only until the next feed(). The remaining functions render reply
 * text, build request lines for an upstream server and put the local UPS name into its answers.
 */
#include "emulator/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/ascii.hpp"
#include "util/text.hpp"
#include "util/ups_name.hpp"

namespace vh::emulator {
namespace {

// These replies carry their own line end, so code that appends one adds no newline.
constexpr std::string_view kOk = "OK\n";
constexpr std::string_view kDenied = "ERR ACCESS-DENIED\n";
constexpr std::string_view kInvalidArgument = "ERR INVALID-ARGUMENT\n";
constexpr std::string_view kUnknownCommand = "ERR UNKNOWN-COMMAND\n";
constexpr std::string_view kUnknownUps = "ERR UNKNOWN-UPS\n";
constexpr std::string_view kVarNotSupported = "ERR VAR-NOT-SUPPORTED\n";
// What upsd answers STARTTLS with when it has no certificate.
constexpr std::string_view kTlsNotConfigured = "ERR FEATURE-NOT-CONFIGURED\n";
// ...and when the connection is in TLS already.
constexpr std::string_view kTlsAlreadyStarted = "ERR ALREADY-SSL-MODE\n";

// Must list the same characters as is_blank(): parse_request() splits plain lines with this set
// and lines with quotes or escapes with is_blank(), and both have to cut at the same places.
constexpr std::string_view kBlanks = " \t\r\v\f";

// upsd's answers to the version and help questions.
constexpr std::string_view kNetworkProtocolVersion = "1.3\n";
constexpr std::string_view kHelp =
    "Commands: HELP VER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME PASSWORD STARTTLS\n";

constexpr bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Control bytes upsd drops from a word (blanks separate words instead).
constexpr bool is_dropped(char c) {
    // The cast matters where char is signed: without it the bytes of a multi-byte UTF-8 character
    // would be negative, count as below 0x20 and vanish from the word.
    return static_cast<unsigned char>(c) < 0x20;
}

}  // namespace

// ---------------------------------------------------------------------------
// Framing

void RequestFramer::feed(std::string_view bytes) {
    // Drop what was handed out before appending, so the buffer stays bounded
    // by one request line plus one read.
    buf_.erase(0, head_);
    // scanned_ counts from head_, not from the start of the buffer, so it stays right after the
    // erase.
    head_ = 0;
    // A line handed out by next() is a view into this buffer and must not be used once more bytes
    // are fed.
    buf_.append(bytes);
}

// Gives memory back between requests, but only when everything was handed out; a partly received
// line stays. clear() keeps the capacity, so a buffer that grew beyond `keep` is swapped for a
// fresh string: with keep 128, one of 500 bytes is released and one of 100 is reused. dropping_ is
// left alone, so an over-long line is still skipped afterwards.
void RequestFramer::shrink(std::size_t keep) {
    if (head_ != buf_.size()) return;
    buf_.clear();
    head_ = 0;
    scanned_ = 0;
    if (buf_.capacity() > keep) std::string().swap(buf_);
}

// Hands out one line per call, without its line feed. head_ is where the unread bytes start,
// scanned_ how many of them are known to hold no line feed, and dropping_ says that the rest of an
// over-long line is being skipped. Such a line gives one too_long, when its end has arrived,
// however many reads it took.
RequestFramer::Status RequestFramer::next(std::string_view& line) {
    const std::string_view pending(buf_.data() + head_, buf_.size() - head_);
    if (dropping_) {
        // The rest of an over-long line: nothing of it is kept.
        const auto lf = pending.find('\n');
        if (lf == std::string_view::npos && !eof_) {
            // Counts the bytes as read, so the next feed() erases them and a line that never ends
            // cannot grow the buffer.
            head_ = buf_.size();
            return Status::need_more;
        }
        // The end of the stream also ends an over-long line: it is reported once here, and the
        // call after that finds nothing pending and returns end.
        head_ = lf == std::string_view::npos ? buf_.size() : head_ + lf + 1;
        dropping_ = false;
        scanned_ = 0;
        return Status::too_long;
    }
    // The search resumes where the last one stopped, but lf still counts from head_. After "LIST"
    // alone scanned_ is 4; once " UPS" and a line feed arrive, the search starts at 4, finds lf at
    // 8, and head_ moves on by 9.
    if (auto lf = pending.find('\n', scanned_); lf != std::string_view::npos) {
        scanned_ = 0;
        // An over-long line can be in the buffer together with its line feed; it is then skipped
        // in one step without dropping_. A line of exactly kMaxRequestLine bytes is still
        // accepted.
        if (lf > kMaxRequestLine) {
            head_ += lf + 1;
            return Status::too_long;
        }
        line = pending.substr(0, lf);
        head_ += lf + 1;
        return Status::line;
    }
    if (pending.size() > kMaxRequestLine) {
        dropping_ = true;
        scanned_ = 0;
        // Goes one level deep only, as both ways through the dropping_ branch return. There is no
        // line feed in the buffer at this point, so the result is need_more, or too_long if the
        // stream has ended.
        return next(line);
    }
    // A last line without a line feed is still served as a request; the following call then
    // returns end.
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

void parse_request(std::string_view raw, Request& out) {
    out.words.clear();
    out.storage.clear();
    out.malformed = false;
    // Set before anything can fail, because loggable_request() falls back on it for a malformed
    // line.
    out.line = trim_ascii(raw, kBlanks);
    const std::string_view line = out.line;
    // Checked once for the whole line. Later steps cut at and remove ASCII bytes only, so the
    // words stay valid UTF-8 too.
    if (!is_valid_utf8(line)) {
        out.malformed = true;
        return;
    }
    // Quotes, backslashes, comments and control bytes are what can make a word differ from the
    // bytes in the line. A tab or carriage return is below 0x20 as well, but as a blank it only
    // separates words and does not rule out the quick path.
    const bool plain = std::none_of(line.begin(), line.end(), [](char c) {
        return c == '"' || c == '\\' || c == '#' || (is_dropped(c) && !is_blank(c));
    });
    if (plain) {
        // The common case: words are views into the line.
        for (std::size_t i = 0; i < line.size();) {
            const auto start = line.find_first_not_of(kBlanks, i);
            if (start == std::string_view::npos) break;
            auto end = line.find_first_of(kBlanks, start);
            if (end == std::string_view::npos) end = line.size();
            out.words.push_back(line.substr(start, end - start));
            i = end;
        }
        return;
    }
    // The unescaped words never outgrow the line, so the storage is never
    // reallocated while views into it are handed out.
    out.storage.reserve(line.size());
    std::string& st = out.storage;
    const auto keep = [&](char c) {
        if (!is_dropped(c)) st += c;
    };
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
        if (is_blank(line[i])) {
            ++i;
            continue;
        }
        // A comment runs to the end of the line. It may also follow a word directly: "VER#x" stops
        // the bare word loop at '#', stores "VER" and ends here.
        if (line[i] == '#') break;
        const std::size_t start = st.size();
        // A quote opens a quoted word only at the start of a word. The closing quote ends the word
        // even with no blank behind it, so "ab"cd gives the two words ab and cd, while in ab"cd"
        // the quotes are kept as ordinary characters of one word. An empty pair of quotes gives an
        // empty word, which still counts as an argument.
        if (line[i] == '"') {
            bool closed = false;
            for (++i; i < n; ++i) {
                if (line[i] == '\\') {
                    // Stepping over the backslash keeps an escaped quote from closing the word. A
                    // backslash as the very last byte leaves `closed` false, so the line ends up
                    // malformed.
                    if (++i == n) break;
                    keep(line[i]);
                } else if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    keep(line[i]);
                }
            }
            if (!closed) {
                out.malformed = true;
                // Words already found are discarded, so that no half-parsed command is left and
                // loggable_request() reads the command from the raw line instead.
                out.words.clear();
                return;
            }
        } else {
            for (; i < n && !is_blank(line[i]) && line[i] != '#'; ++i) {
                if (line[i] == '\\') {
                    if (++i == n) {
                        out.malformed = true;
                        out.words.clear();
                        return;
                    }
                }
                keep(line[i]);
            }
        }
        out.words.emplace_back(st.data() + start, st.size() - start);
    }
}

std::string loggable_request(const Request& request) {
    // The password never reaches the log, whatever case it is sent in, and
    // also when the line did not parse.
    std::string first;
    if (!request.words.empty()) {
        first = request.words[0];
    } else {
        // With no words to go by, the command is taken from the raw text up to the first blank,
        // minus quotes and backslashes. A line such as "PASSWORD" "abc with its last quote left
        // open still gives PASSWORD and is masked below.
        for (const char c : request.line.substr(0, request.line.find_first_of(kBlanks)))
            if (c != '"' && c != '\\') first += c;
    }
    // Returns before the line itself is used, so nothing after the command word gets into the
    // text.
    if (iequals_ascii(first, "PASSWORD")) return loggable(first) + " ****";
    if (is_valid_utf8(request.line)) return loggable(request.line);
    // Bytes that are not UTF-8 are shown as escapes, never copied into the log.
    std::string shown;
    for (const char c : request.line) {
        // The byte 0xff, for example, is written as \x{ff}; ASCII bytes are copied as they are.
        if (static_cast<unsigned char>(c) >= 0x80)
            shown += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(c));
        else
            shown += c;
    }
    return loggable(shown);
}

// ---------------------------------------------------------------------------
// Command table and login

Accounts::Accounts(Credentials credentials) {
    // Listed users come before the single user, and check_pair() takes the first match, so a
    // listed user wins over a single user of the same name.
    for (auto& user : credentials.users) list.push_back({std::move(user), true, true});
    if (credentials.username || credentials.password) {
        EmulatorUser single;
        single.name = credentials.username.value_or("");
        single.password = credentials.password.value_or("");
        // The only user such a configuration has: it may act as primary.
        single.upsmon = UpsmonRole::primary;
        // The two flags record which half was really configured. check_pair() goes by them, so a
        // missing half is not mistaken for an empty one.
        list.push_back({std::move(single), credentials.username.has_value(),
                        credentials.password.has_value()});
    }
    // With no account at all nobody has to log in: CommandTable then starts out authenticated and
    // reads are open.
    required = !list.empty();
}

CommandTable::CommandTable(std::shared_ptr<const Accounts> accounts, TlsPolicy tls)
    : accounts_(std::move(accounts)), tls_(tls) {
    auth_ = accounts_->required ? Auth::unauthenticated : Auth::authenticated;
}

CommandTable::CommandTable(Credentials credentials, TlsPolicy tls)
    : CommandTable(std::make_shared<const Accounts>(std::move(credentials)), tls) {}

// As upsd keeps them: each of USERNAME and PASSWORD takes exactly one word
// and is accepted once per connection, in either order, whatever it holds;
// a second one is refused and changes nothing, so a connection never
// switches users (a secondary that knows a primary's password stays a
// secondary on it). The pair is checked once both have arrived.
AuthEvent CommandTable::on_username(const std::vector<std::string_view>& w, std::string& out) {
    if (w.size() != 2) {
        out += kInvalidArgument;
        return AuthEvent::none;
    }
    if (username_sent_) {
        out += "ERR ALREADY-SET-USERNAME\n";
        return AuthEvent::none;
    }
    // A flag of its own, because check_pair() empties username_ once the pair is decided, while
    // the later checks must still know that a name was sent.
    username_sent_ = true;
    username_.assign(w[1]);
    // OK only says that the word was taken. It is written before the pair is checked, so wrong
    // credentials show later, when a command is denied.
    out += kOk;
    return check_pair();
}

AuthEvent CommandTable::on_password(const std::vector<std::string_view>& w, std::string& out) {
    if (w.size() != 2) {
        out += kInvalidArgument;
        return AuthEvent::none;
    }
    if (password_sent_) {
        out += "ERR ALREADY-SET-PASSWORD\n";
        return AuthEvent::none;
    }
    password_sent_ = true;
    password_.assign(w[1]);
    out += kOk;
    return check_pair();
}

// Decides the login when the second of the two words arrives, in whichever order they came. The
// result is there for the caller to log; `none` means there is nothing to report, not that access
// was granted.
AuthEvent CommandTable::check_pair() {
    if (!username_sent_ || !password_sent_) return AuthEvent::none;
    // Neither is needed once the pair is decided: the password is not kept.
    const std::string name = std::exchange(username_, {});
    const std::string password = std::exchange(password_, {});
    if (!accounts_->required) return AuthEvent::none;
    const auto& list = accounts_->list;
    if (std::none_of(list.begin(), list.end(), [](const auto& a) { return a.has_name; }))
        return AuthEvent::none;
    // Every name is compared, so the time taken does not tell which matched.
    std::size_t found = list.size();
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The comparison has to stand before the test of `found`: the other way round, && would
        // skip it for the names after a match. That test keeps the first match.
        if (list[i].has_name && constant_time_equals(name, list[i].user.name) &&
            found == list.size())
            found = i;
    }
    if (found == list.size()) return AuthEvent::username_rejected;
    const auto& account = list[found];
    if (!account.has_password) return AuthEvent::none;
    if (!constant_time_equals(password, account.user.password)) return AuthEvent::password_rejected;
    // Kept as an index into the account list, which is const and shared between connections, so
    // the position stays valid.
    account_ = found;
    auth_ = Auth::authenticated;
    return AuthEvent::authenticated;
}

// Runs one request, matching the command word without regard to case. It either appends a complete
// reply to `out`, or appends nothing and sets outcome.query for the caller to answer, since that
// answer depends on state this class does not hold.
Outcome CommandTable::handle(const std::vector<std::string_view>& w, std::string& out) {
    Outcome outcome;
    // False when the word is absent, so is(1, ...) may be asked before the number of words is
    // checked.
    const auto is = [&](std::size_t i, std::string_view word) {
        return i < w.size() && iequals_ascii(w[i], word);
    };
    // Reads are refused before their arguments are looked at.
    const auto denied = [&] {
        if (logged_in()) return false;
        out += kDenied;
        return true;
    };
    // Commands without arguments, as upsd has them: anything after the
    // command word is an error.
    const auto bare = [&](std::string_view reply) {
        if (w.size() != 1) {
            out += kInvalidArgument;
            return;
        }
        out += reply;
    };
    const auto ask = [&](Lookup lookup, std::string_view ups, std::string_view var = {}) {
        outcome.query = Query{lookup, ups, var};
    };
    // Credentials in clear text are refused when TLS is required for them.
    const bool plain_credentials = tls_.required_for_login && !tls_started_;
    // Comes before the normal branches so that it overrides them. PRIMARY, FSD, INSTCMD and SET
    // need no mention: as long as USERNAME is refused, username_sent_ stays false and they stop at
    // USERNAME-REQUIRED.
    if (plain_credentials && (is(0, "USERNAME") || is(0, "PASSWORD") || is(0, "LOGIN"))) {
        out += kDenied;
    } else if (is(0, "USERNAME")) {
        outcome.auth = on_username(w, out);
    } else if (is(0, "PASSWORD")) {
        outcome.auth = on_password(w, out);
    } else if (is(0, "VER")) {
        bare(kEmulatorVersionReply);
        // Added behind the version text only; the error bare() writes for extra words already ends
        // its line.
        if (w.size() == 1) out += '\n';
    } else if (is(0, "LOGOUT")) {
        bare("OK Goodbye\n");
        // LOGOUT with extra words is answered with an error and the connection stays open. A
        // proper one gives its login back at once, before the reply is sent, so NUMLOGINS no
        // longer counts it.
        outcome.close = w.size() == 1;
        if (outcome.close) login_.release();
    } else if (is(0, "LOGIN") || is(0, "PRIMARY") || is(0, "MASTER") || is(0, "FSD")) {
        // upsd's order: credentials sent, the argument, one LOGIN per
        // connection, then (once the UPS is known) existence and the role.
        if (!username_sent_) {
            out += "ERR USERNAME-REQUIRED\n";
        } else if (!password_sent_) {
            out += "ERR PASSWORD-REQUIRED\n";
        } else if (w.size() != 2) {
            out += kInvalidArgument;
        } else if (is(0, "LOGIN") && login_.held()) {
            out += "ERR ALREADY-LOGGED-IN\n";
        } else {
            // Only the request's form and order have been checked so far. Whether the UPS exists
            // and whether the user may do this is settled in complete_handshake().
            ask(Lookup::handshake, w[1]);
            outcome.query.handshake = is(0, "LOGIN")     ? Handshake::login
                                      : is(0, "PRIMARY") ? Handshake::primary
                                      : is(0, "MASTER")  ? Handshake::master
                                                         : Handshake::fsd;
        }
    } else if (is(0, "INSTCMD") || is(0, "SET")) {
        // upsd's order: credentials sent, the arguments; then (once the UPS
        // is known) existence, the command, the user's rights.
        if (!username_sent_) {
            out += "ERR USERNAME-REQUIRED\n";
        } else if (!password_sent_) {
            out += "ERR PASSWORD-REQUIRED\n";
        } else if (is(0, "INSTCMD")) {
            if (w.size() < 3) {
                out += kInvalidArgument;
            } else {
                // The command name travels in the query's `var`: INSTCMD ups1 test.battery.start
                // 10 gives ups "ups1", var "test.battery.start" and value "10". The value is
                // optional.
                ask(Lookup::command, w[1], w[2]);
                outcome.query.command = Command::instcmd;
                if (w.size() >= 4) outcome.query.value = w[3];
            }
        } else if (is(1, "TRACKING") && w.size() >= 3 && (is(2, "ON") || is(2, "OFF"))) {
            // The switch belongs to this connection and is not checked against the user's rights.
            // GET TRACKING reports it and needs it on before it accepts an id.
            tracking_ = is(2, "ON");
            out += kOk;
        } else if (is(1, "VAR") && w.size() >= 5) {
            ask(Lookup::command, w[2], w[3]);
            outcome.query.command = Command::set_var;
            outcome.query.value = w[4];
        } else {
            out += kInvalidArgument;
        }
    } else if (is(0, "STARTTLS")) {
        if (!tls_.offered) {
            bare(kTlsNotConfigured);
        } else if (tls_started_) {
            bare(kTlsAlreadyStarted);
        } else if (w.size() != 1) {
            out += kInvalidArgument;
        } else {
            out += "OK STARTTLS\n";
            outcome.start_tls = true;
            // Set before the handshake has taken place. That holds because the caller ends the
            // connection when the handshake fails, so no later request is handled in plain text
            // with the flag set.
            tls_started_ = true;
        }
    } else if (is(0, "NETVER") || is(0, "PROTVER")) {
        bare(kNetworkProtocolVersion);
    } else if (is(0, "HELP")) {
        bare(kHelp);
    } else if (is(0, "LIST")) {
        if (denied()) return outcome;
        // The sub-commands and how many words each needs at least.
        static constexpr std::pair<std::string_view, std::pair<Lookup, std::size_t>> kLists[] = {
            {"VAR", {Lookup::variables, 3}},  {"RW", {Lookup::rw_list, 3}},
            {"CMD", {Lookup::cmd_list, 3}},   {"CLIENT", {Lookup::client_list, 3}},
            {"ENUM", {Lookup::enum_list, 4}}, {"RANGE", {Lookup::range_list, 4}},
        };
        // Kept out of the table because it names no UPS; words after it are ignored.
        if (is(1, "UPS")) {
            ask(Lookup::ups_list, {});
            return outcome;
        }
        for (const auto& [word, what] : kLists) {
            if (!is(1, word)) continue;
            // The minimum also tells whether the sub-command takes a variable: LIST ENUM ups1
            // input.transfer.low needs four words and passes the fourth on, while LIST VAR ups1
            // needs three and ignores a fourth. Each minimum is at least 3, which is what makes
            // reading w[2] valid here.
            if (w.size() >= what.second)
                ask(what.first, w[2], what.second == 4 ? w[3] : std::string_view{});
            else
                out += kInvalidArgument;
            return outcome;
        }
        out += kInvalidArgument;
    } else if (is(0, "GET")) {
        if (denied()) return outcome;
        if (is(1, "TRACKING")) {
            if (w.size() == 2) {
                out += tracking_ ? "ON\n" : "OFF\n";
            } else if (!tracking_) {
                out += "ERR FEATURE-NOT-CONFIGURED\n";
            } else {
                // The id goes into `var`, where upstream_command() picks it up; the request names
                // no UPS.
                ask(Lookup::command, {}, w[2]);
                outcome.query.command = Command::tracking;
            }
            return outcome;
        }
        if (is(1, "NUMLOGINS")) {
            if (w.size() >= 3) {
                // Goes the handshake way because the count comes from the registry and the UPS
                // must be known to exist. No upsmon role is needed for it.
                ask(Lookup::handshake, w[2]);
                outcome.query.handshake = Handshake::numlogins;
            } else {
                out += kInvalidArgument;
            }
            return outcome;
        }
        static constexpr std::pair<std::string_view, std::pair<Lookup, std::size_t>> kGets[] = {
            {"VAR", {Lookup::variable, 4}},     {"TYPE", {Lookup::var_type, 4}},
            {"DESC", {Lookup::var_desc, 4}},    {"CMDDESC", {Lookup::cmd_desc, 4}},
            {"UPSDESC", {Lookup::ups_desc, 3}},
        };
        for (const auto& [word, what] : kGets) {
            if (!is(1, word)) continue;
            if (w.size() >= what.second)
                ask(what.first, w[2], what.second == 4 ? w[3] : std::string_view{});
            else
                out += kInvalidArgument;
            return outcome;
        }
        out += kInvalidArgument;
    } else if (is(0, "LISTVARS")) {
        if (denied()) return outcome;
        if (w.size() < 2) {
            out += kInvalidArgument;
        } else {
            ask(Lookup::variables, w[1]);
        }
    } else if (is(0, "REQ")) {
        if (denied()) return outcome;
        // "REQ <var>@<ups>", exactly one '@'.
        const auto at = w.size() < 2 ? std::string_view::npos : w[1].find('@');
        // npos also stands for a missing argument; the || then keeps w[1] from being read.
        if (at == std::string_view::npos || w[1].find('@', at + 1) != std::string_view::npos) {
            out += kInvalidArgument;
        } else {
            // In REQ battery.charge@ups1 the '@' is at 14, so the first 14 characters are the
            // variable and the rest after it, "ups1", is the UPS.
            ask(Lookup::variable, w[1].substr(at + 1), w[1].substr(0, at));
        }
    } else {
        out += kUnknownCommand;
    }
    return outcome;
}

// Second half of a handshake lookup, called once the state has said whether the UPS exists. Cases
// that `break` out of the switch share the denial at the end. True means the request was granted;
// the caller relies on that to log an FSD only when it was really set.
bool CommandTable::complete_handshake(const Query& query, bool ups_exists, UpsmonRegistry& registry,
                                      std::string& out, Clock::time_point now) {
    if (!ups_exists) {
        out += kUnknownUps;
        return false;
    }
    const EmulatorUser* u = user();
    const bool primary = u && u->upsmon == UpsmonRole::primary;
    switch (query.handshake) {
        case Handshake::none:
            return false;
        case Handshake::numlogins:
            out += "NUMLOGINS ";
            out += nut_word(query.ups);
            out += ' ';
            out += std::to_string(registry.logins(query.ups));
            out += '\n';
            return true;
        case Handshake::login:
            if (!u || u->upsmon == UpsmonRole::none) break;
            // Checked again: the rule must not rest on nothing coming between.
            if (login_.held()) {
                out += "ERR ALREADY-LOGGED-IN\n";
                return false;
            }
            // From here login_ is held, which refuses a second LOGIN on this connection until
            // LOGOUT releases it.
            login_ = registry.login(query.ups, client_address_);
            out += kOk;
            return true;
        case Handshake::primary:
        case Handshake::master:
            if (!primary) break;
            // Both words ask for the same right; the reply only has to match the word the client
            // used.
            out += query.handshake == Handshake::primary ? "OK PRIMARY-GRANTED\n"
                                                         : "OK MASTER-GRANTED\n";
            return true;
        case Handshake::fsd: {
            // A primary may, and so may a user given the FSD action.
            const bool allowed = primary || (u && std::find(u->actions.begin(), u->actions.end(),
                                                            "FSD") != u->actions.end());
            if (!allowed) break;
            // `u` cannot be null here, as both ways of being allowed require a user.
            registry.set_fsd(query.ups, now, FsdOrigin{u->name, client_address_});
            out += "OK FSD-SET\n";
            return true;
        }
    }
    out += kDenied;
    return false;
}

// ---------------------------------------------------------------------------
// The connection's codec

ServerCodec::ServerCodec(Credentials credentials, TlsPolicy tls)
    : commands_(std::move(credentials), tls) {}

ServerCodec::ServerCodec(std::shared_ptr<const Accounts> accounts, TlsPolicy tls)
    : commands_(std::move(accounts), tls) {}

// Handles at most one request per call. If "VER" and "HELP" arrive in one read, the first call
// answers VER, a second call without bytes answers HELP, and a third returns need_more. The caller
// therefore keeps calling with empty input until then, and may pass Input::end again on each call.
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
            event.kind = Kind::reply;
            event.reply = kInvalidArgument;
            return event;
        case RequestFramer::Status::line:
            break;
    }
    parse_request(raw, request_);
    // Set before the check for a malformed line, so that a refused request can be logged as well.
    event.request = &request_;
    event.kind = Kind::reply;
    if (request_.malformed) {
        event.reply = kInvalidArgument;
        return event;
    }
    // A line without words (empty, blanks, a comment) is an unknown command.
    if (request_.words.empty()) {
        event.reply = kUnknownCommand;
        return event;
    }
    out_.clear();
    const Outcome outcome = commands_.handle(request_.words, out_);
    event.auth = outcome.auth;
    event.query = outcome.query;
    event.reply = out_;
    if (outcome.start_tls) {
        // Bytes sent after STARTTLS and before the handshake would be read
        // as if they had come through TLS: the connection ends instead.
        event.broke_starttls = framer_.pending();
        // pending() is asked after next() has taken the STARTTLS line, so it tells of bytes behind
        // that line only.
        event.kind = event.broke_starttls ? Kind::close : Kind::start_tls;
        // Withdraws the OK STARTTLS that handle() has already written; the client must not be told
        // to start a handshake that will not happen.
        if (event.broke_starttls) event.reply = {};
    } else if (outcome.close)
        event.kind = Kind::close;
    else if (outcome.query.lookup != Lookup::none)
        event.kind = Kind::lookup;
    return event;
}

// ---------------------------------------------------------------------------
// Replies

void append_quoted_value(std::string& out, std::string_view value) {
    // The caller writes the enclosing quotes. A value of say "hi" comes out as say \"hi\", and a
    // carriage return with a line feed becomes two spaces.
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

// Without a user nothing may be run. An entry "ALL" allows every command; otherwise the name must
// match, in upper or lower case.
bool may_run_instcmd(const EmulatorUser* user, std::string_view cmd) {
    if (!user) return false;
    return std::any_of(user->instcmds.begin(), user->instcmds.end(), [&](const std::string& c) {
        return iequals_ascii(c, "ALL") || iequals_ascii(c, cmd);
    });
}

bool may_set_variables(const EmulatorUser* user) {
    if (!user) return false;
    return std::any_of(user->actions.begin(), user->actions.end(),
                       [](const std::string& a) { return iequals_ascii(a, "SET"); });
}

namespace {
// Starts with a blank, so arguments can be appended straight behind the command words. '#' needs
// no escape as it starts no comment inside quotes.
void append_quoted(std::string& line, std::string_view arg) {
    line += " \"";
    for (const char c : arg) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
    }
    line += '"';
}
}  // namespace

// Rebuilds the client's command for the upstream server, with the unit's name there in place of
// the local one. The line has no line feed, and is empty for Command::none.
std::string upstream_command(const Query& query, std::string_view upstream_ups) {
    std::string line;
    switch (query.command) {
        case Command::instcmd:
            line = "INSTCMD";
            append_quoted(line, upstream_ups);
            append_quoted(line, query.var);
            // The value of an instant command is optional and left out when empty. SET VAR below
            // sends its value even then, as "", because the command needs that argument.
            if (!query.value.empty()) append_quoted(line, query.value);
            break;
        case Command::set_var:
            line = "SET VAR";
            append_quoted(line, upstream_ups);
            append_quoted(line, query.var);
            append_quoted(line, query.value);
            break;
        case Command::tracking:
            line = "GET TRACKING";
            append_quoted(line, query.var);
            break;
        case Command::none:
            break;
    }
    return line;
}

std::string upstream_request(const Query& query, std::string_view upstream_ups) {
    std::string_view words;
    switch (query.lookup) {
        case Lookup::var_type:
            words = "GET TYPE";
            break;
        case Lookup::var_desc:
            words = "GET DESC";
            break;
        case Lookup::cmd_desc:
            words = "GET CMDDESC";
            break;
        case Lookup::ups_desc:
            words = "GET UPSDESC";
            break;
        case Lookup::rw_list:
            words = "LIST RW";
            break;
        case Lookup::cmd_list:
            words = "LIST CMD";
            break;
        case Lookup::enum_list:
            words = "LIST ENUM";
            break;
        case Lookup::range_list:
            words = "LIST RANGE";
            break;
        default:
            // An empty line tells the caller that this lookup has no request of this kind to send
            // upstream.
            return {};
    }
    std::string line(words);
    append_quoted(line, upstream_ups);
    if (query.lookup != Lookup::ups_desc && query.lookup != Lookup::rw_list &&
        query.lookup != Lookup::cmd_list)
        append_quoted(line, query.var);
    return line;
}

namespace {

// `line` with the unit's name, which follows its first `index` words (split
// at single spaces as servers write them), replaced by `word`. The server
// wrote the name quoted, or bare as it is (upsd 2.8 writes even a name with
// a space bare): `upstream` is looked for first, else one word is replaced.
void append_with_word(std::string& out, std::string_view line, std::size_t index,
                      std::string_view upstream, std::string_view word) {
    // Example: "CMD my ups load.off" with index 1, upstream "my ups" and word ups1. start becomes
    // 4 and len is first 2, for "my"; the bare name then matches and makes it 6, so the result is
    // "CMD ups1 load.off".
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        const auto sp = line.find(' ', start);
        if (sp == std::string_view::npos) {
            // Too few words to contain a name: the line is passed on unchanged.
            out += line;
            return;
        }
        start = sp + 1;
    }
    const std::string_view rest = line.substr(start);
    std::size_t len = std::min(rest.find(' '), rest.size());
    const std::string quoted = nut_word(upstream);
    for (const std::string_view name : {std::string_view(quoted), upstream}) {
        // The name must be followed by a space or the end of the line. Otherwise "ups" would match
        // the front of "ups2" and the 2 would be left standing behind the new name.
        if (!name.empty() && rest.starts_with(name) &&
            (rest.size() == name.size() || rest[name.size()] == ' ')) {
            len = name.size();
            break;
        }
    }
    out += line.substr(0, start);
    out += word;
    out += rest.substr(len);
}

}  // namespace

// Gives an upstream answer the local name. The name is the fourth word in BEGIN LIST and END LIST
// lines and the second in others; ERR lines name no unit and are copied. The lines come without
// line feeds, so each gets one.
void append_passed_reply(std::string& out, const std::vector<std::string>& lines,
                         std::string_view ups, std::string_view upstream) {
    const std::string word = nut_word(ups);
    for (const std::string& line : lines) {
        const std::string_view l = line;
        if (l.starts_with("ERR ") || l == "ERR")
            out += l;
        else if (l.starts_with("BEGIN LIST ") || l.starts_with("END LIST "))
            append_with_word(out, l, 3, upstream, word);
        else
            append_with_word(out, l, 1, upstream, word);
        out += '\n';
    }
}

std::string as_read_only_type(std::string_view line) {
    // "TYPE <ups> <var> RW NUMBER": the flags follow the third word.
    std::size_t start = 0;
    // A line with fewer than three spaces, such as an ERR reply, is returned as it is. A quoted
    // name with a space in it shifts the count by one, which does no harm: the loop below copies
    // every word except RW.
    for (int i = 0; i < 3; ++i) {
        const auto sp = line.find(' ', start);
        if (sp == std::string_view::npos) return std::string(line);
        start = sp + 1;
    }
    std::string out(line.substr(0, start));
    std::string_view rest = line.substr(start);
    bool first = true;
    while (!rest.empty()) {
        const auto sp = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, sp);
        // The last word has no space behind it, so sp + 1 would go past the end, which
        // remove_prefix() does not allow.
        rest.remove_prefix(std::min(sp + 1, rest.size()));
        if (word == "RW") continue;
        if (!first) out += ' ';
        out += word;
        first = false;
    }
    return out;
}

void append_client_list(std::string& out, std::string_view ups,
                        const std::vector<std::string>& addresses) {
    const std::string name = nut_word(ups);
    out += fmt::format("BEGIN LIST CLIENT {}\n", name);
    for (const auto& address : addresses) out += fmt::format("CLIENT {} {}\n", name, address);
    out += fmt::format("END LIST CLIENT {}\n", name);
}

// Writes just the BEGIN and END lines, the form of a list without items. `var` is for the lists
// that belong to one variable: "ENUM" gives BEGIN LIST ENUM ups1 battery.charge.low and the
// matching END line.
void append_empty_list(std::string& out, std::string_view what, std::string_view ups,
                       std::string_view var) {
    for (const std::string_view edge : {"BEGIN", "END"}) {
        out += edge;
        out += " LIST ";
        out += what;
        out += ' ';
        out += nut_word(ups);
        if (!var.empty()) {
            out += ' ';
            out += var;
        }
        out += '\n';
    }
}

// Answers what can be said of a virtual entry without its variables. On false nothing was
// appended, and the caller still has to answer the lookup.
bool append_virtual_reply(std::string& out, const Query& query, const VirtualUpsConfig& entry) {
    const std::string ups = nut_word(query.ups);
    switch (query.lookup) {
        case Lookup::ups_desc:
            out += "UPSDESC ";
            out += ups;
            out += " \"";
            append_quoted_value(out, entry.description ? *entry.description : "Virtual UPS");
            out += "\"\n";
            return true;
        case Lookup::rw_list:
            // Takes the raw name, not `ups`: append_empty_list() applies nut_word() itself, and
            // doing it twice could quote the name twice.
            append_empty_list(out, "RW", query.ups);
            return true;
        case Lookup::cmd_list:
            append_empty_list(out, "CMD", query.ups);
            return true;
        case Lookup::client_list:
            append_empty_list(out, "CLIENT", query.ups);
            return true;
        case Lookup::enum_list:
            append_empty_list(out, "ENUM", query.ups, query.var);
            return true;
        case Lookup::range_list:
            append_empty_list(out, "RANGE", query.ups, query.var);
            return true;
        case Lookup::cmd_desc:
            // What upsd answers for a command the unit does not have.
            out += "CMDDESC ";
            out += ups;
            out += ' ';
            out += query.var;
            out += " \"Description unavailable\"\n";
            return true;
        default:
            return false;
    }
}

void append_var_line(std::string& out, std::string_view ups, std::string_view var,
                     std::string_view value) {
    out += "VAR ";
    out += nut_word(ups);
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
        out += nut_word(v.name);
        out += " \"";
        append_quoted_value(out, v.description ? *v.description : "Virtual UPS");
        out += "\"\n";
    }
    for (const std::string_view name : device_names) {
        const bool shadowed =
            std::any_of(virtual_ups.begin(), virtual_ups.end(),
                        [&](const VirtualUpsConfig& v) { return v.name == name; });
        // A virtual entry hides a device of the same name, so each such name is listed once, with
        // the virtual entry's description.
        if (shadowed) continue;
        out += "UPS ";
        out += nut_word(name);
        out += " \"Real Device\"\n";
    }
    out += "END LIST UPS\n";
}

void format_variable(std::string& out, std::string_view ups, std::string_view var,
                     const UpsVariables* variables) {
    // A null map means that the UPS is unknown; a known UPS without the variable gets a different
    // error.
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

void format_variables(std::string& out, std::string_view ups, const UpsVariables* variables) {
    if (!variables) {
        out += kUnknownUps;
        return;
    }
    // Sorts pointers, so no name or value is copied. They stay valid because the map is not
    // changed before the last line is written.
    std::vector<const UpsVariables::value_type*> sorted;
    sorted.reserve(variables->size());
    for (const auto& kv : *variables) sorted.push_back(&kv);
    // std::string compares as unsigned bytes: plain byte order.
    std::sort(sorted.begin(), sorted.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });

    const std::string name = nut_word(ups);
    out += "BEGIN LIST VAR ";
    out += name;
    out += '\n';
    // Passes `ups` rather than `name`, since append_var_line() applies nut_word() on its own.
    for (const auto* kv : sorted) append_var_line(out, ups, kv->first, kv->second);
    out += "END LIST VAR ";
    out += name;
    out += '\n';
}

}  // namespace vh::emulator
