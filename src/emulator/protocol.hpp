#pragma once
// The emulator's side of the NUT line protocol, without any I/O: splitting
// the byte stream into request lines, the command table with its login state
// machine, and the reply texts. The connection coroutine moves bytes and
// answers the lookups a request asks for.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "emulator/upsmon_registry.hpp"
#include "model/ups.hpp"

namespace vh::emulator {

// A request line (without its line feed) may be this long; the bytes of a
// longer one are dropped as they arrive and the line is answered with an
// error, so the buffer stays bounded and the connection usable.
inline constexpr std::size_t kMaxRequestLine = 4096;

inline constexpr std::string_view kEmulatorVersionReply = "Network UPS Tools volthaven 0.1.0";

// The reply a client refused at the connection cap reads before the server
// closes the connection.
inline constexpr std::string_view kConnectionRefusedReply = "ERR MAX-CONNECTIONS-REACHED\n";

// Splits the client's byte stream into request lines: bytes up to a line
// feed, or up to the end of the stream.
class RequestFramer {
  public:
    enum class Status {
        line,       // `line` holds the next request line, without its line feed
        need_more,  // feed more bytes (or the end of the stream)
        end,        // the stream ended after the last complete line
        too_long,   // a line longer than kMaxRequestLine ended; its bytes are gone
    };

    // Appends received bytes. Lines handed out before become invalid.
    void feed(std::string_view bytes);
    // The client ended its half of the stream.
    void feed_end() { eof_ = true; }

    Status next(std::string_view& line);

    // Releases a buffer larger than `keep` bytes when nothing is pending, so
    // an idle connection keeps well under a kilobyte.
    void shrink(std::size_t keep);

    // Bytes received and not yet handed out as a line.
    bool pending() const { return buf_.size() > head_; }

  private:
    std::string buf_;
    std::size_t head_ = 0;     // first byte not yet handed out
    std::size_t scanned_ = 0;  // bytes after head_ known to hold no line feed
    bool eof_ = false;
    bool dropping_ = false;  // inside an over-long line, up to its line feed
};

// A request line read as upsd reads it: words separated by blanks (space,
// tab, CR, VT, FF); a word may be "quoted" (blanks and # inside it are
// kept); a backslash makes the next byte literal, in or out of quotes; an
// unquoted # starts a comment to the end of the line; other control bytes
// are dropped. Command words are matched without regard to case.
struct Request {
    std::string_view line;                // without the surrounding blanks
    std::vector<std::string_view> words;  // views into `line` or `storage`
    // Not UTF-8, or a quote or backslash left open at the end of the line.
    bool malformed = false;
    std::string storage;  // the words, when escapes or quotes changed them

    Request() = default;
    Request(const Request&) = delete;  // words may point into storage
    Request& operator=(const Request&) = delete;
};

// Parses `raw` into `out` (its words stay valid while `out` and `raw` do).
void parse_request(std::string_view raw, Request& out);

// What the debug log shows of a request: the trimmed line, with a password
// (whatever the case of the word PASSWORD) masked.
std::string loggable_request(const Request& request);

// What the state is asked for before the reply can be written.
enum class Lookup {
    none,       // the reply is complete
    ups_list,   // LIST UPS: the discovered device names
    variable,   // GET VAR / REQ: one variable of `ups`
    variables,  // LIST VAR / LISTVARS: every variable of `ups`
    handshake,  // LOGIN, PRIMARY, MASTER, FSD, GET NUMLOGINS: whether `ups`
                // exists, then ServerCodec::complete_handshake
    // Answered from the unit's server for a real unit (passed on with the
    // unit's upstream name, the reply given back with the gateway's name),
    // and here for a virtual UPS:
    var_type,     // GET TYPE <ups> <var>
    var_desc,     // GET DESC <ups> <var>
    cmd_desc,     // GET CMDDESC <ups> <cmd>
    ups_desc,     // GET UPSDESC <ups>
    rw_list,      // LIST RW <ups>
    cmd_list,     // LIST CMD <ups>
    enum_list,    // LIST ENUM <ups> <var>
    range_list,   // LIST RANGE <ups> <var>
    client_list,  // LIST CLIENT <ups>: the clients logged in to it here
    // INSTCMD, SET VAR, GET TRACKING <id>: passed on to the unit's server
    // once the connection has checked the user's rights (see Command).
    command,
};

// What a command lookup asks the unit's server to do.
enum class Command {
    none,
    instcmd,   // INSTCMD <ups> <cmd> [<value>]
    set_var,   // SET VAR <ups> <var> <value>
    tracking,  // GET TRACKING <id>: how a tracked command went
};

// The upsmon handshake commands, answered once the UPS is known to exist.
enum class Handshake { none, login, primary, master, fsd, numlogins };

// A lookup and its arguments (views into the request, valid until the
// codec is fed again).
struct Query {
    Lookup lookup = Lookup::none;
    std::string_view ups;                   // for variable(s)
    std::string_view var;                   // the variable or command, where the request names one
    Handshake handshake = Handshake::none;  // for handshake
    Command command = Command::none;        // for command
    std::string_view value;                 // SET VAR's value, INSTCMD's optional one
};

// Something in the login exchange worth a log line.
enum class AuthEvent { none, username_rejected, password_rejected, authenticated };

// What the command table made of one request.
struct Outcome {
    Query query;
    bool close = false;      // end the connection after the reply (LOGOUT)
    bool start_tls = false;  // run the TLS handshake after the reply (STARTTLS)
    AuthEvent auth = AuthEvent::none;
};

// Who may log in. The single pair (either set: reads need a login) acts as
// an upsmon primary; the users list (not empty: reads need a login) holds
// named users with their roles. No one configured: everything is open to
// read, and LOGIN, PRIMARY and FSD are refused (there are no roles).
struct Credentials {
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::vector<EmulatorUser> users;
};

// The credentials as the command tables check them, made once and shared by
// every connection.
struct Accounts {
    struct Account {
        EmulatorUser user;
        bool has_name = true;  // false: the single pair lacks a username
        bool has_password = true;
    };
    explicit Accounts(Credentials credentials);

    std::vector<Account> list;  // the users list, then the single pair
    bool required = false;      // reads need a login
};

// The commands a client may send, and the login state of one connection.
// STARTTLS on a connection: whether the emulator has a certificate, and
// whether credentials must wait until TLS has started.
struct TlsPolicy {
    bool offered = false;
    bool required_for_login = false;
};

class CommandTable {
  public:
    explicit CommandTable(std::shared_ptr<const Accounts> accounts, TlsPolicy tls = {});
    explicit CommandTable(Credentials credentials, TlsPolicy tls = {});

    // Handles one request with at least one word. Appends the reply to `out`
    // when it needs no lookup; otherwise the caller appends the lookup's
    // reply (format_ups_list, format_variable, format_variables) or, for a
    // handshake, calls complete_handshake.
    Outcome handle(const std::vector<std::string_view>& words, std::string& out);

    // Appends the reply to a handshake query once the caller knows whether
    // its UPS exists; a LOGIN is counted in `registry` until LOGOUT or the
    // table's end. Returns whether the command was granted.
    bool complete_handshake(const Query& query, bool ups_exists, UpsmonRegistry& registry,
                            std::string& out, Clock::time_point now);

    bool logged_in() const { return auth_ == Auth::authenticated; }
    // The user logged in as (null before, and without configured users), for
    // permissions.
    const EmulatorUser* user() const {
        return accounts_->required && logged_in() ? &accounts_->list[account_].user : nullptr;
    }
    // The UPS this connection sent LOGIN for, if any.
    const LoginTicket& login() const { return login_; }
    // Where the client connects from, as LIST CLIENT shows it.
    void set_client_address(std::string address) { client_address_ = std::move(address); }
    // SET TRACKING ON: commands passed on report a tracking id.
    bool tracking() const { return tracking_; }

  private:
    enum class Auth { unauthenticated, authenticated };
    AuthEvent on_username(const std::vector<std::string_view>& words, std::string& out);
    AuthEvent on_password(const std::vector<std::string_view>& words, std::string& out);
    // Once both have arrived: whether they name an account.
    AuthEvent check_pair();

    std::shared_ptr<const Accounts> accounts_;
    Auth auth_ = Auth::unauthenticated;
    std::size_t account_ = 0;  // the account logged in as
    bool username_sent_ = false;
    bool password_sent_ = false;
    // What USERNAME and PASSWORD gave, until the other one arrives.
    std::string username_;
    std::string password_;
    LoginTicket login_;
    TlsPolicy tls_;
    bool tls_started_ = false;
    bool tracking_ = false;
    std::string client_address_;
};

// upsd.users rights: whether `user` (null: nobody logged in) may run the
// instant command `cmd`, or change variables.
bool may_run_instcmd(const EmulatorUser* user, std::string_view cmd);
bool may_set_variables(const EmulatorUser* user);

// The server side of one connection without I/O: bytes from the client go
// in, and each call says what to do next. The connection coroutine, the unit
// tests and the fuzzer all drive this one entry point.
class ServerCodec {
  public:
    enum class Input { more, end };  // whether the client has ended its stream

    struct Event {
        enum class Kind {
            need_more,  // read from the client and feed what arrived
            reply,      // send `reply`, then feed again (nothing new is fine)
            lookup,     // send the answer to `query`, then feed again
            close,      // send `reply` (may be empty), then end the connection
            start_tls,  // send `reply`, run the TLS handshake, then feed again
        };
        Kind kind = Kind::need_more;
        std::string_view reply;  // reply, close: valid until the next feed
        Query query;             // lookup: valid until the next feed
        AuthEvent auth = AuthEvent::none;
        // close: the client sent bytes behind STARTTLS before the handshake.
        bool broke_starttls = false;
        // The request this event answers, for the debug log (null with
        // need_more, at the end and for an over-long line); valid until the
        // next feed.
        const Request* request = nullptr;
    };

    explicit ServerCodec(Credentials credentials, TlsPolicy tls = {});
    explicit ServerCodec(std::shared_ptr<const Accounts> accounts, TlsPolicy tls = {});

    // Appends `bytes` (possibly none) and handles the next complete request.
    // After a reply or lookup, feed again before reading: more requests may
    // already be buffered (pipelining).
    Event feed(std::string_view bytes, Input input = Input::more);

    // Releases a buffer larger than `keep` bytes when nothing is pending.
    void shrink(std::size_t keep) { framer_.shrink(keep); }

    const CommandTable& commands() const { return commands_; }
    void set_client_address(std::string address) {
        commands_.set_client_address(std::move(address));
    }
    // For a lookup event's handshake query (see CommandTable).
    bool complete_handshake(const Query& query, bool ups_exists, UpsmonRegistry& registry,
                            std::string& out, Clock::time_point now) {
        return commands_.complete_handshake(query, ups_exists, registry, out, now);
    }

  private:
    RequestFramer framer_;
    CommandTable commands_;
    Request request_;
    std::string out_;
};

// LIST UPS: the virtual entries in configuration order, then every device
// not shadowed by a virtual entry of the same name.
void format_ups_list(std::string& out, const std::vector<VirtualUpsConfig>& virtual_ups,
                     const std::vector<std::string_view>& device_names);

// GET VAR: the variable's line, or the error when the UPS (nullptr) or the
// variable is unknown.
void format_variable(std::string& out, std::string_view ups, std::string_view var,
                     const UpsVariables* variables);
// LIST VAR: every variable in byte order of the names, or the error when the
// UPS (nullptr) is unknown.
void format_variables(std::string& out, std::string_view ups, const UpsVariables* variables);

// The request line (without line feed) that asks the unit's server the
// question of `query` about the unit it calls `upstream_ups`; arguments are
// quoted, so whatever the client sent stays one argument.
std::string upstream_request(const Query& query, std::string_view upstream_ups);

// The request line (without line feed) of a command lookup for the unit its
// server calls `upstream_ups`, every argument quoted.
std::string upstream_command(const Query& query, std::string_view upstream_ups);

// Appends the server's reply lines with the unit's name as the client knows
// it (`ups`, quoted when it needs to be: nut_word) in place of the server's
// (`upstream`, which the server may have written bare even with a space in
// it), each ending with a line feed.
void append_passed_reply(std::string& out, const std::vector<std::string>& lines,
                         std::string_view ups, std::string_view upstream = {});

// The reply to `query` about a virtual UPS that needs no server:
// UPSDESC (its description), its lists of writable variables, commands and
// clients (all empty: it is read-only and nobody logs in to it), CMDDESC,
// ENUM and RANGE. False for GET TYPE and GET DESC, which its lowest unit
// answers (append_passed_reply, then as_read_only_type for TYPE).
bool append_virtual_reply(std::string& out, const Query& query, const VirtualUpsConfig& entry);

// A TYPE reply line without the RW flag: a virtual UPS's variables are
// read-only.
std::string as_read_only_type(std::string_view line);

// An empty LIST reply, as upsd sends for a unit that has none:
// "BEGIN LIST <what> <ups>[ <var>]" and the END line.
void append_empty_list(std::string& out, std::string_view what, std::string_view ups,
                       std::string_view var = {});

// LIST CLIENT: one "CLIENT <ups> <address>" line per client logged in.
void append_client_list(std::string& out, std::string_view ups,
                        const std::vector<std::string>& addresses);

// Appends `value` as the body of a quoted NUT value: `"`, `\` and `#` get a
// backslash, as upsd writes them (clients such as upsc unescape), and line
// breaks become spaces so a value can never split a reply line.
void append_quoted_value(std::string& out, std::string_view value);

// "VAR <ups> <var> "<value>"\n", the name quoted when it needs to be
// (nut_word: upsd's own clients read a quoted name back whole).
void append_var_line(std::string& out, std::string_view ups, std::string_view var,
                     std::string_view value);

}  // namespace vh::emulator
