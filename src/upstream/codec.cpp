/*
 * Speaks the client side of NUT's line protocol without doing any I/O. Each request function
 * returns the bytes to send and queues the kind of reply it expects; replies are matched to that
 * queue in order. Received bytes enter through prepare() and commit(), or feed(), and step() then
 * cuts them into lines and hands each to on_line() until the front reply is done, fails or needs
 * more bytes. Every reply ends through finish() or fail(), which drop its queue entry and clear
 * the collected state for the next one.
 */
#include "upstream/codec.hpp"

#include <cstring>
#include <utility>

#include "util/text.hpp"
#include "util/ups_name.hpp"

namespace vh::upstream {
namespace {

// Takes a unit's name, and the space after it, off the front of `rest`: a
// quoted name up to its closing quote, else the name asked for when the
// line starts with it (upsd 2.8 writes even a name with a space bare), else
// one word.
bool skip_ups_name(std::string_view& rest, std::string_view asked) {
    if (rest.starts_with('"')) {
        std::size_t i = 1;
        for (; i < rest.size(); ++i) {
            // A backslash also skips the character after it, so an escaped quote does not end the
            // name. With `"a b" load 5` the loop stops at index 4, five characters go, and the
            // space check below leaves `load 5`.
            if (rest[i] == '\\') {
                ++i;
                continue;
            }
            if (rest[i] == '"') break;
        }
        // Also catches a trailing backslash, which moves i past the end.
        if (i >= rest.size()) return false;
        rest.remove_prefix(i + 1);
    } else if (!asked.empty() && rest.size() > asked.size() && rest.starts_with(asked) &&
               rest[asked.size()] == ' ') {
        // The space required after the name keeps an asked `ups` from matching `ups2`; such a line
        // falls to the one-word case. The space itself stays for the common check below.
        rest.remove_prefix(asked.size());
    } else {
        const auto sp = rest.find(' ');
        if (sp == std::string_view::npos) return false;
        rest.remove_prefix(sp);
    }
    // Something other than a space right after a closing quote, as in `"ups"x`, is refused here.
    if (!rest.starts_with(' ')) return false;
    rest.remove_prefix(1);
    return true;
}

// "VAR <ups> <name> <value...>" of the unit `asked`; false when a field is
// missing.
bool split_var_line(std::string_view l, std::string_view asked, std::string_view& name,
                    std::string_view& value) {
    const auto s1 = l.find(' ');
    if (s1 == std::string_view::npos) return false;
    std::string_view rest = l.substr(s1 + 1);
    if (!skip_ups_name(rest, asked)) return false;
    const auto s = rest.find(' ');
    if (s == std::string_view::npos) return false;
    // Both results are views into the line, so the caller must copy them before the buffer
    // changes. The value is all that follows the name, quotes and spaces included: `VAR ups
    // ups.status "OL CHRG"` gives `ups.status` and `"OL CHRG"`.
    name = rest.substr(0, s);
    value = rest.substr(s + 1);
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The name of a LIST UPS line, `UPS <name> "<description>"`: a quoted name
// as NUT's clients read it (the quotes are syntax), else all before the
// description, which upsd always quotes, so that a bare name with a space
// stays whole. Empty when the line names none.
std::string ups_list_name(std::string_view l) {
    std::string_view rest = l.substr(3);  // after "UPS"
    // A longer word that merely begins with UPS, such as `UPSX`, has no blank here and names no
    // unit.
    if (rest.empty() || !is_blank(rest.front())) return {};
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    if (rest.starts_with('"')) {
        std::string name;
        for (std::size_t i = 1; i < rest.size(); ++i) {
            // An escaped character is taken literally. A backslash that ends the line has nothing
            // to escape and is kept by the last branch.
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                name += rest[++i];
            } else if (rest[i] == '"') {
                return name;
            } else {
                name += rest[i];
            }
        }
        return {};  // no closing quote: not a name to ask for
    }
    const auto quote = rest.find('"');
    if (quote == std::string_view::npos) {
        // No description: the first word.
        std::size_t end = 0;
        while (end < rest.size() && !is_blank(rest[end])) ++end;
        return std::string(rest.substr(0, end));
    }
    // For `UPS my ups "Rack"` the quote is at index 7 of the rest, the cut gives `my ups ` and
    // trimming leaves `my ups`.
    std::string_view name = rest.substr(0, quote);
    while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
    return std::string(name);
}

}  // namespace

std::string ClientCodec::request(Expect expect, std::string line, std::string ups) {
    // Replies carry no request number, so the order of this queue is all that links them: requests
    // must be sent in the order they were built. Several may be outstanding at once.
    expected_.push_back({expect, std::move(ups)});
    line.push_back('\n');
    return line;
}

// Buffered bytes are left alone, since they may already hold the start of the next reply. The
// emptiness test matters because abandon() may be called with nothing queued.
void ClientCodec::next_reply() {
    if (!expected_.empty()) expected_.pop_front();
    first_line_ = true;
    reply_bytes_ = 0;
    names_.clear();
    vars_.clear();
    passed_.clear();
}

// Forgets all outstanding requests and any half-collected reply. Until a new request is made,
// step() fails with "No exchange in progress".
void ClientCodec::abandon() {
    next_reply();
    expected_.clear();
}

std::string ClientCodec::starttls() {
    return request(Expect::starttls, "STARTTLS");
}
std::string ClientCodec::username(std::string_view user) {
    return request(Expect::username, "USERNAME " + std::string(user));
}
std::string ClientCodec::password(std::string_view password) {
    return request(Expect::password, "PASSWORD " + std::string(password));
}
std::string ClientCodec::list_ups() {
    return request(Expect::list_ups, "LIST UPS");
}
std::string ClientCodec::list_var(std::string_view ups) {
    // The line carries the name as nut_word writes it, while the queue keeps the plain name so
    // that skip_ups_name() can recognise it in the VAR lines.
    return request(Expect::list_var, "LIST VAR " + nut_word(ups), std::string(ups));
}

std::string ClientCodec::pass_on(std::string_view line) {
    return request(Expect::passed, std::string(line));
}

// Makes room for n bytes behind the unread ones. With 100 bytes buffered and 60 consumed, 40 move
// to the front and writing starts at offset 40. Line views and pointers from earlier calls become
// invalid; scanned_ stays right because it counts from head_.
char* ClientCodec::prepare(std::size_t n) {
    if (head_ > 0) {  // keep the unread tail at the front
        buf_.erase(0, head_);
        head_ = 0;
    }
    prepared_at_ = buf_.size();
    buf_.resize(prepared_at_ + n);
    return buf_.data() + prepared_at_;
}

void ClientCodec::commit(std::size_t n) {
    // Cuts the buffer back to the bytes really received, so n must not exceed what prepare() was
    // given. No step() may come in between, or the unfilled space would be parsed as input.
    buf_.resize(prepared_at_ + n);
}

void ClientCodec::feed(std::string_view bytes) {
    std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
    commit(bytes.size());
}

void ClientCodec::end_of_stream() {
    // Bytes already buffered are still delivered as lines; next_line() reports the end only after
    // them.
    eof_ = true;
}

ClientCodec::LineStatus ClientCodec::next_line(std::string_view& line, Error& error) {
    // The first scanned_ unread bytes are known to hold no line feed, so a line arriving in small
    // pieces is not searched from its start each time.
    const auto nl = buf_.find('\n', head_ + scanned_);
    if (nl != std::string::npos) {
        std::string_view raw(buf_.data() + head_, nl + 1 - head_);
        // Checked only on a whole line, because a partial one could stop in the middle of a
        // multi-byte character.
        if (!is_valid_utf8(raw)) {
            error = make_error(Errc::invalid_utf8, "stream did not contain valid UTF-8");
            return LineStatus::failed;
        }
        // The result points into buf_ and stays valid until the next prepare(). Trimming removes
        // the line feed and a carriage return before it, yet the byte count below covers the raw
        // line.
        line = trim_unicode(raw);
        reply_bytes_ += raw.size();
        head_ = nl + 1;
        scanned_ = 0;
        return LineStatus::line;
    }
    const std::size_t pending = buf_.size() - head_;
    if (eof_) {
        // The last line may lack its line feed; after it, only the end.
        if (pending == 0) return LineStatus::end;
        std::string_view rest(buf_.data() + head_, pending);
        if (!is_valid_utf8(rest)) {
            error = make_error(Errc::invalid_utf8, "stream did not contain valid UTF-8");
            return LineStatus::failed;
        }
        line = trim_unicode(rest);
        reply_bytes_ += rest.size();
        head_ = buf_.size();
        scanned_ = 0;
        return LineStatus::line;
    }
    scanned_ = pending;
    // Without this limit a server that never sends a line feed could make the buffer grow without
    // end.
    if (pending > kMaxReplyLine) {
        error = make_error(Errc::line_too_long, "Reply line from NUT server exceeds " +
                                                    std::to_string(kMaxReplyLine) + " bytes");
        return LineStatus::failed;
    }
    return LineStatus::need_more;
}

Step ClientCodec::finish(Reply reply) {
    // The reply is moved out before next_reply() clears the collections it was built from.
    Step done{Status::done, std::move(reply), {}};
    next_reply();
    return done;
}

Step ClientCodec::fail(Error error) {
    // Ends the current exchange only. Requests queued behind it stay until they are answered or
    // abandon() drops them.
    next_reply();
    return Step{Status::failed, {}, std::move(error)};
}

Step ClientCodec::step() {
    if (expected_.empty())
        return Step{
            Status::failed, {}, make_error(Errc::unexpected_reply, "No exchange in progress")};
    // Stops as soon as one reply is complete, even if the buffer already holds the next. After a
    // done result, call step() again before waiting for more bytes while requests are outstanding.
    for (;;) {
        std::string_view line;
        Error error;
        switch (next_line(line, error)) {
            case LineStatus::need_more:
                return Step{};
            case LineStatus::failed:
                return fail(std::move(error));
            case LineStatus::end:
                return on_end();
            case LineStatus::line: {
                ++lines_read_;
                // The count restarts with every reply, so the limit bounds a single reply, such as
                // a list that never reaches its END line, and not the whole connection.
                if (reply_bytes_ > kMaxReplyBytes)
                    return fail(make_error(Errc::reply_too_large,
                                           "Reply from NUT server exceeds " +
                                               std::to_string(kMaxReplyBytes) + " bytes"));
                Step s = on_line(line);
                if (s.status != Status::need_more) return s;
                break;
            }
        }
    }
}

// The stream ended before the reply did.
Step ClientCodec::on_end() {
    // Separates a stream that closed without any answer from a list cut off after its BEGIN line;
    // the list messages differ accordingly.
    const bool first = first_line_;
    switch (expected_.front().expect) {
        case Expect::starttls:
            return fail(make_error(Errc::unexpected_reply, "Unexpected response to STARTTLS: "));
        case Expect::username:
            return fail(make_error(Errc::login_rejected, "Failed to set username: "));
        case Expect::password:
            return fail(make_error(Errc::login_rejected, "Failed to set password: "));
        case Expect::list_ups:
            return fail(make_error(Errc::unexpected_reply,
                                   first ? "Unexpected response to LIST UPS: "
                                         : "Unexpected response to LIST UPS: end of stream "
                                           "before END LIST UPS"));
        case Expect::list_var:
            return fail(make_error(Errc::unexpected_reply,
                                   first ? "Unexpected response to LIST VAR: "
                                         : "Unexpected response to LIST VAR: end of stream "
                                           "before END LIST VAR"));
        case Expect::passed:
            return fail(make_error(Errc::unexpected_reply,
                                   "Unexpected response: end of stream before the reply ended"));
    }
    return fail(make_error(Errc::unexpected_reply, "No exchange in progress"));
}

Step ClientCodec::on_line(std::string_view l) {
    // Reads the flag and clears it in one step; next_reply() sets it again for the following
    // reply.
    const bool first = std::exchange(first_line_, false);
    switch (expected_.front().expect) {
        case Expect::starttls:
            // This needs the exact line, while USERNAME and PASSWORD below accept anything that
            // begins with OK.
            if (l == "OK STARTTLS") return finish(std::monostate{});
            if (l.starts_with("ERR"))
                return fail(make_error(Errc::server_error, "NUT Error: " + std::string(l)));
            return fail(make_error(Errc::unexpected_reply,
                                   "Unexpected response to STARTTLS: " + std::string(l)));
        case Expect::username:
            if (l.starts_with("OK")) return finish(std::monostate{});
            return fail(
                make_error(Errc::login_rejected, "Failed to set username: " + std::string(l)));
        case Expect::password:
            if (l.starts_with("OK")) return finish(std::monostate{});
            return fail(
                make_error(Errc::login_rejected, "Failed to set password: " + std::string(l)));
        case Expect::list_ups:
            if (first) {
                if (!l.starts_with("BEGIN LIST UPS"))
                    return fail(make_error(Errc::unexpected_reply,
                                           "Unexpected response to LIST UPS: " + std::string(l)));
                return Step{};
            }
            if (l.starts_with("END LIST UPS")) return finish(std::move(names_));
            if (l.starts_with("UPS")) {
                // Lines without a usable name are skipped and do not fail the list.
                if (auto name = ups_list_name(l); !name.empty()) names_.push_back(std::move(name));
            }
            return Step{};
        case Expect::list_var:
            if (first) {
                if (l.starts_with("BEGIN LIST VAR")) return Step{};
                // A refusal by the server gets its own error code, so callers can tell it from a
                // reply that breaks the protocol.
                if (l.starts_with("ERR"))
                    return fail(make_error(Errc::server_error, "NUT Error: " + std::string(l)));
                return fail(make_error(Errc::unexpected_reply,
                                       "Unexpected response to LIST VAR: " + std::string(l)));
            }
            if (l.starts_with("END LIST VAR")) return finish(std::move(vars_));
            if (l.size() >= 3 && l.starts_with("VAR")) {
                std::string_view name, value;
                // A malformed VAR line is passed over. If a variable appears twice, the later
                // value wins. Name and value are copied here because the views point into the
                // receive buffer.
                if (split_var_line(l, expected_.front().ups, name, value))
                    vars_.insert_or_assign(std::string(name), nut_unescape(value));
            }
            return Step{};
        case Expect::passed:
            // Stored before the end test, so the reply includes its closing line. A lone `OK`
            // finishes at once with one line; `BEGIN LIST VAR ups` goes on collecting.
            passed_.emplace_back(l);
            // A LIST reply runs to its END line; anything else is one line.
            if ((first && !l.starts_with("BEGIN LIST ")) || (!first && l.starts_with("END LIST ")))
                return finish(PassedReply{std::exchange(passed_, {})});
            return Step{};
    }
    return fail(make_error(Errc::unexpected_reply, "No exchange in progress"));
}

std::string nut_unescape(std::string_view field) {
    // A quoted value ends at the first quote that is not escaped; inside,
    // a backslash takes the next character literally (servers escape " and \).
    if (field.starts_with('"')) {
        std::string out;
        out.reserve(field.size());
        // Starts after the opening quote. The field `"a \"b\" c"` becomes `a "b" c`, and text
        // behind the closing quote is ignored.
        for (std::size_t i = 1; i < field.size(); ++i) {
            const char ch = field[i];
            // A backslash at the very end has no partner and is kept as it is.
            if (ch == '\\' && i + 1 < field.size()) {
                out.push_back(field[++i]);
            } else if (ch == '"') {
                return out;
            } else {
                out.push_back(ch);
            }
        }
        return out;  // no closing quote: keep what there is
    }
    // Unquoted: only strip stray quote characters at the ends.
    while (!field.empty() && field.front() == '"') field.remove_prefix(1);
    while (!field.empty() && field.back() == '"') field.remove_suffix(1);
    return std::string(field);
}

// Adds no surrounding quotes; the caller must supply them. The value `a"b\` becomes `a\"b\\`, and
// once quoted, nut_unescape() turns it back into the same value.
std::string nut_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char ch : value) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

}  // namespace vh::upstream
