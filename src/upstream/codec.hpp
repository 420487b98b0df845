#pragma once
// The client side of the NUT line protocol without any I/O: it builds request
// lines and turns received bytes, split anywhere, into replies. The session
// (session.hpp) moves the bytes; everything about lines, limits, UTF-8,
// quoting and reply markers is decided here.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "model/ups.hpp"
#include "upstream/error.hpp"
#include "util/result.hpp"

namespace vh::upstream {

// Longest reply line accepted; a longer line fails the exchange.
inline constexpr std::size_t kMaxReplyLine = 64 * 1024;
// Largest reply accepted, lines and line feeds together: far above what any
// real server sends (a unit's LIST VAR is a few kilobytes), low enough that
// a server flooding a list cannot grow memory without bound.
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

// The reply to a request passed on for a client of the emulator, as the
// server sent it: one line, or a whole LIST block from BEGIN to END.
struct PassedReply {
    std::vector<std::string> lines;
    bool operator==(const PassedReply&) const = default;
};

// What a finished exchange yields: nothing (a login step), the unit names of
// LIST UPS, the variables of LIST VAR, or a passed-on reply.
using Reply = std::variant<std::monostate, std::vector<std::string>, UpsVariables, PassedReply>;

enum class Status { need_more, done, failed };

struct Step {
    Status status = Status::need_more;
    Reply reply;  // when done
    Error error;  // when failed
};

// Requests may be sent ahead of their replies (pipelined): the codec keeps
// the replies it expects in the order the requests were made, and reads
// each reply as the one at the front.
class ClientCodec {
  public:
    // Each returns the request line to send (line feed included) and queues
    // the reply it expects. Arguments are sent as given, unquoted, but for
    // a unit's name, which is quoted when it holds a blank or a quote
    // (nut_word): `LIST VAR "rack 2"`.
    // STARTTLS: done on "OK STARTTLS", failed (server_error) on ERR.
    std::string starttls();
    std::string username(std::string_view user);
    std::string password(std::string_view password);
    std::string list_ups();
    std::string list_var(std::string_view ups);
    // A request line made elsewhere (without its line feed, which must not
    // occur in it); its reply is read whole and not interpreted, ERR included.
    std::string pass_on(std::string_view line);

    // Forgets the replies still expected (and the one half read): the
    // connection they were due on has failed.
    void abandon();
    // Replies expected and not yet read.
    std::size_t expected() const { return expected_.size(); }

    // Received bytes. For reading straight into the buffer: prepare(n) gives
    // room for n bytes, commit(k) keeps the first k of them.
    void feed(std::string_view bytes);
    char* prepare(std::size_t n);
    void commit(std::size_t n);
    // The server ended the stream: what is buffered is all there is.
    void end_of_stream();

    // Parses what has arrived: need_more until the reply at the front of
    // the queue is complete or broken, which takes it off the queue. Bytes
    // after a reply stay buffered for the next one.
    Step step();

    // No line of the reply at the front has been read yet.
    bool awaiting_first_line() const { return first_line_; }
    bool at_end_of_stream() const { return eof_; }
    // Bytes received past the replies read so far. After STARTTLS there must
    // be none: anything sent before the handshake is not the server's word.
    bool has_unread() const { return buf_.size() > head_; }
    // Reply lines read so far, over all exchanges: moves whenever a line is done.
    std::size_t lines_read() const { return lines_read_; }

  private:
    enum class Expect { starttls, username, password, list_ups, list_var, passed };
    enum class LineStatus { line, need_more, end, failed };

    std::string request(Expect expect, std::string line, std::string ups = {});
    // The reply at the front is done: the next one starts afresh.
    void next_reply();
    LineStatus next_line(std::string_view& line, Error& error);
    Step on_line(std::string_view line);
    Step on_end();
    Step finish(Reply reply);
    Step fail(Error error);

    std::string buf_;
    std::size_t head_ = 0;     // start of the unread bytes
    std::size_t scanned_ = 0;  // unread bytes already searched for a line feed
    std::size_t prepared_at_ = 0;
    bool eof_ = false;
    struct Pending {
        Expect expect;
        std::string ups;  // LIST VAR: the unit asked for
    };
    std::deque<Pending> expected_;
    bool first_line_ = true;
    std::size_t lines_read_ = 0;
    std::size_t reply_bytes_ = 0;  // consumed by the current reply
    std::vector<std::string> names_;
    UpsVariables vars_;
    std::vector<std::string> passed_;
};

// Decodes a NUT value field: a quoted value ends at the first unescaped
// quote and a backslash takes the next character literally; an unquoted one
// loses stray quotes at its ends.
std::string nut_unescape(std::string_view field);
// Escapes " and \ with a backslash for a quoted NUT value.
std::string nut_escape(std::string_view value);

}  // namespace vh::upstream
