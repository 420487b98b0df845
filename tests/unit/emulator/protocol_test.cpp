// The emulator's protocol codec without sockets or threads: framing with the
// input split at every byte, the command table and login state machine, and
// the reply texts.
#include "emulator/protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace vh;
using namespace vh::emulator;

namespace {

// What a connection would send back for `input`, fed in pieces of the given
// sizes (the rest in one piece), with lookups answered from fixed tables.
// Stops like the connection does: at LOGOUT or the end of the stream.
struct Fixture {
    std::vector<VirtualUpsConfig> virtual_ups;
    // These are views, not copies, so the names must outlive the fixture; basic() fills the list
    // from string literals, which live for the whole program.
    std::vector<std::string_view> devices;
    // The transparent std::less<> lets find() compare the name in a query with the keys directly,
    // without building a std::string for it first.
    std::map<std::string, UpsVariables, std::less<>> variables;
    // Left empty, as in basic(), the codec answers reads without a login; a test that needs one
    // sets the pair itself.
    Credentials credentials;
    TlsPolicy tls;

    // A handshake the codec asks for shows as "[TLS]" in the transcript.
    std::string run(std::string_view input, const std::vector<std::size_t>& pieces) const {
        // A new codec for each run starts with an empty buffer and nobody logged in, so one const
        // Fixture can be run again and again with different splits and the transcripts stay
        // comparable.
        ServerCodec codec(credentials, tls);
        std::string transcript;
        // fed counts the bytes of input already handed to the codec, and piece is the index of the
        // next size to use. Together they are the position in the simulated stream.
        std::size_t fed = 0, piece = 0;
        std::string_view bytes;
        auto in = ServerCodec::Input::more;
        for (;;) {
            // The exchange hands a piece over once and leaves an empty view behind. One piece can
            // hold several lines, and each comes back as its own event, so the calls after a reply
            // or a lookup must bring no bytes. Passing the same view again would feed those lines
            // twice.
            const auto event = codec.feed(std::exchange(bytes, {}), in);
            using Kind = ServerCodec::Event::Kind;
            // The loop has no exit but close. Input::end has to lead to that event, otherwise a
            // run would spin here without end.
            switch (event.kind) {
                case Kind::need_more: {
                    // Once the input is used up, the next feed carries the end of the stream and
                    // no bytes. This is what gets a last line without a line feed answered, such
                    // as the closing "VER" of the split test. With an empty input the first
                    // need_more already leads here.
                    if (fed == input.size()) {
                        in = ServerCodec::Input::end;
                        break;
                    }
                    // When the listed sizes run out, what is left goes in one piece. With pieces
                    // {3} and an input of 10 bytes the codec sees 3 bytes and then 7.
                    std::size_t n = piece < pieces.size() ? pieces[piece++] : input.size() - fed;
                    // Sizes may be larger than what is left: a piece of 512 for a 4-byte input is
                    // cut to 4. Without the clamp fed would run past input.size(), the comparison
                    // above would not match again and substr would throw. A size of 0 is harmless
                    // and gives one empty feed.
                    n = std::min(n, input.size() - fed);
                    bytes = input.substr(fed, n);
                    fed += n;
                    break;
                }
                // The closing event can carry a last reply, such as "OK Goodbye\n", so it is added
                // before returning. Input that was not handed over yet is dropped here.
                case Kind::close:
                    return transcript + std::string(event.reply);
                case Kind::reply:
                    transcript += event.reply;
                    break;
                // No handshake takes place. The marker records where it would happen, and the
                // pieces that follow are fed as the bytes the client would have sent inside TLS.
                case Kind::start_tls:
                    transcript += std::string(event.reply) + "[TLS]";
                    break;
                // The answer goes into the transcript before the next feed, so replies keep the
                // order of the requests even when several came in one piece.
                case Kind::lookup:
                    transcript += answer(event.query);
                    break;
            }
        }
    }

    // Plays the part of the connection, which owns the data the codec asks for. The list and the
    // variables come from the fixture's tables; for other lookups the transcript gets the upstream
    // question in angle brackets, so it can't be mistaken for a reply.
    std::string answer(const Query& query) const {
        std::string out;
        if (query.lookup == Lookup::ups_list) {
            format_ups_list(out, virtual_ups, devices);
        } else if (query.lookup != Lookup::variable && query.lookup != Lookup::variables) {
            out += "<" + upstream_request(query, query.ups) + ">\n";
        } else {
            auto it = variables.find(query.ups);
            // A null pointer says that the UPS is not known, which the formatters answer with ERR
            // UNKNOWN-UPS. A known UPS that lacks the variable has a table and gets ERR
            // VAR-NOT-SUPPORTED, so the two cases must not be merged into an empty table.
            const UpsVariables* vars = it == variables.end() ? nullptr : &it->second;
            if (query.lookup == Lookup::variable)
                format_variable(out, query.ups, query.var, vars);
            else
                format_variables(out, query.ups, vars);
        }
        return out;
    }

    // With no sizes listed, the whole input goes over in the first piece.
    std::string run(std::string_view input) const { return run(input, {}); }
};

// "rack" is both a virtual entry and a device name, so LIST UPS has to show it once, as the
// virtual one, and ahead of the device ups1. Variables exist for ups1 alone, which makes a read of
// another name, such as "nosuch", an unknown UPS.
Fixture basic() {
    Fixture f;
    f.virtual_ups = {{.name = "rack", .tag = "t"}};
    f.devices = {"ups1", "rack"};
    f.variables = {{"ups1", {{"battery.charge", "100"}, {"ups.status", "OL"}}}};
    return f;
}

// The expected texts carry their line feed, so a transcript of several replies is plain
// concatenation.
const std::string kVer = "Network UPS Tools volthaven 0.1.0\n";

}  // namespace

// A line without words gets this reply too, whether it is empty, blank or just a comment.
const std::string kUnknown = "ERR UNKNOWN-COMMAND\n";
// Besides wrong arguments, this answers a line that can't be read at all: too long, not UTF-8,
// with a quote left open or ending in an escape. The connection goes on with the next line.
const std::string kInvalid = "ERR INVALID-ARGUMENT\n";

TEST(ServerCodec, SameRepliesWhereverTheInputIsSplit) {
    const Fixture f = basic();
    const std::string input =
        "VER\r\n\n  get var \"ups1\" battery.charge # note\nLIST UPS\nFOO\n"
        "list var ups\\1\nGET VAR nosuch x\nVER \xFF\n" +
        std::string(kMaxRequestLine + 10, 'x') + "\nVER";
    // One reply per request, in order. The first kUnknown belongs to the empty line and the second
    // to FOO; the two kInvalid are for the \xFF line and the overlong one, which is answered once
    // however many pieces it came in.
    const std::string want = kVer + kUnknown + "VAR ups1 battery.charge \"100\"\n" +
                             "BEGIN LIST UPS\nUPS rack \"Virtual UPS\"\nUPS ups1 \"Real "
                             "Device\"\nEND LIST UPS\n" +
                             kUnknown +
                             "BEGIN LIST VAR ups1\nVAR ups1 battery.charge \"100\"\nVAR ups1 "
                             "ups.status \"OL\"\nEND LIST VAR ups1\n" +
                             "ERR UNKNOWN-UPS\n" + kInvalid + kInvalid + kVer;
    EXPECT_EQ(f.run(input), want);
    // The braces in {cut} make a list with one size, so the input arrives as cut bytes and then
    // the rest. Both ends are included: 0 starts with an empty feed, and input.size() delivers
    // everything before the end is signalled.
    for (std::size_t cut = 0; cut <= input.size(); ++cut)
        EXPECT_EQ(f.run(input, {cut}), want) << "split at " << cut;
    // Parentheses matter here: they give input.size() pieces of size 1, where braces would give
    // two sizes, the input's length and 1.
    EXPECT_EQ(f.run(input, std::vector<std::size_t>(input.size(), 1)), want) << "byte by byte";
}

TEST(ServerCodec, FaultyLinesAreAnsweredAndTheConnectionStays) {
    const Fixture f = basic();
    // Where a faulty line is followed by VER, kVer in the expected text proves that the codec
    // found the start of the next line again. The limit is tested on both sides: kMaxRequestLine
    // bytes are still read as a word and are an unknown command, one byte more is invalid.
    struct Row {
        const char* what;
        std::string input;
        std::string want;
    } rows[] = {
        {"LOGOUT ends; the pipelined line is dropped", "LOGOUT\nVER\n", "OK Goodbye\n"},
        {"LOGOUT with words is refused", "LOGOUT now\nVER\n", kInvalid + kVer},
        {"empty stream", "", ""},
        {"empty and blank lines", "\n \t\r\n# only a comment\n", kUnknown + kUnknown + kUnknown},
        {"longest line", std::string(kMaxRequestLine, 'A') + "\nVER\n", kUnknown + kVer},
        {"one byte too long", std::string(kMaxRequestLine + 1, 'A') + "\nVER\n", kInvalid + kVer},
        {"endless line, then the end", std::string(3 * kMaxRequestLine, 'A'), kInvalid},
        {"endless line, then a line feed", std::string(3 * kMaxRequestLine, 'A') + "\nVER\n",
         kInvalid + kVer},
        {"not UTF-8", "VER\nVER \xFF\xFE\nVER\n", kVer + kInvalid + kVer},
        {"overlong encoding", "GET VAR \xC0\xAF x\nVER\n", kInvalid + kVer},
        {"quote left open", "GET VAR \"ups1 battery.charge\nVER\n", kInvalid + kVer},
        {"escape at the end of the line", "GET VAR ups1 battery.charge\\\nVER\n", kInvalid + kVer},
    };
    // Size / 512 + 1 sizes cover the whole input: 1000 bytes give two, of which the second is cut
    // to 488. For the empty stream the bytewise list has no entries, so that run equals the
    // unsplit one.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(f.run(r.input), r.want);
        // Split into reads of a typical size, and at every byte.
        EXPECT_EQ(f.run(r.input, std::vector<std::size_t>(r.input.size() / 512 + 1, 512)), r.want);
        EXPECT_EQ(f.run(r.input, std::vector<std::size_t>(r.input.size(), 1)), r.want);
    }
}

// Words as upsd reads them (each row checked against upsd 2.8.0 by the
// word it echoes in GET DESC).
TEST(Requests, WordsAsUpsdReadsThem) {
    // The rows go through parse_request() alone, without framing, so raw holds no line feed.
    // Command names mean nothing at this level: "a#b c" is as good a line as a GET.
    struct Row {
        std::string raw;
        std::vector<std::string> words;
        // A malformed line hands over no words at all, not those read before the fault: GET "open
        // gives an empty list, although GET itself was complete.
        bool malformed = false;
    } rows[] = {
        {"GET VAR ups1 ups.status", {"GET", "VAR", "ups1", "ups.status"}},
        {"  GET\tVAR\v ups1\f ups.status \r", {"GET", "VAR", "ups1", "ups.status"}},
        {"GET VAR \"ups1\" \"ups.status\"", {"GET", "VAR", "ups1", "ups.status"}},
        {"a\"b c\"d", {"a\"b", "c\"d"}},  // a quote inside a word is a character
        {"\"a b\"c", {"a b", "c"}},       // a closing quote ends the word
        {"a\\\"b", {"a\"b"}},
        {"ups\\1 a\\ b", {"ups1", "a b"}},
        {"\"a\\\"b\" \"a\\bc\"", {"a\"b", "abc"}},
        {"\"\" x", {"", "x"}},
        {"a#b c", {"a"}},
        {"# all comment", {}},
        {"\"a#b\" a\\#b", {"a#b", "a#b"}},
        {"a\x01"
         "b \"a\tb\"",
         {"ab", "ab"}},  // control bytes dropped, in quotes too
        {"GET VAR \xC3\xBC x", {"GET", "VAR", "\xC3\xBC", "x"}},
        {"\xC2\xA0VER", {"\xC2\xA0VER"}},  // only ASCII blanks separate words
        {"GET \"open", {}, true},
        {"GET open\\", {}, true},
        {"VER \xFF", {}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.raw);
        Request request;
        parse_request(r.raw, request);
        EXPECT_EQ(request.malformed, r.malformed);
        // Copying the words into a vector of std::string gives both sides one type, which makes
        // the comparison exact in number, order and bytes, including the empty word that ""
        // yields.
        EXPECT_EQ(std::vector<std::string>(request.words.begin(), request.words.end()), r.words);
    }
}

TEST(RequestFramer, PartialLineCarriesOverWhenHandedOutBytesAreDropped) {
    // Each feed drops the lines handed out before; the partial line behind
    // them must survive that, however often it happens.
    RequestFramer framer;
    // next() writes the line here. It is compared before the following feed, because that feed
    // drops the bytes handed out earlier.
    std::string_view line;
    for (int i = 0; i < 10000; ++i) {
        // The first round gives "VER" and leaves "V" behind. From then on the remainder joins the
        // new bytes, "V" + "VER\nV", so the line is "VVER" and one "V" is left again. If the
        // remainder were lost, the second round would already read "VER".
        framer.feed("VER\nV");
        // ASSERT ends the test at the first mismatch; EXPECT would go on and could report
        // thousands of follow-up failures from one fault.
        ASSERT_EQ(framer.next(line), RequestFramer::Status::line);
        ASSERT_EQ(line, i == 0 ? "VER" : "VVER");
        ASSERT_EQ(framer.next(line), RequestFramer::Status::need_more);
    }
    // The "V" left by the last round is still there, and a lone line feed completes it.
    framer.feed("\n");
    ASSERT_EQ(framer.next(line), RequestFramer::Status::line);
    EXPECT_EQ(line, "V");
}

TEST(Commands, LoginStateMachine) {
    using E = AuthEvent;
    // One request line and what handle() makes of it: the reply text, whether a lookup is asked
    // for, and the login event. A step that lists just line and reply also states that there is
    // neither lookup nor event.
    struct Exchange {
        std::string line;
        std::string reply;  // "" when a lookup is asked for
        bool lookup = false;
        E event = E::none;
    };
    struct Row {
        const char* what;
        Credentials credentials;
        std::vector<Exchange> steps;
    };
    // The name comes first, then the password. Both are optional, as the rows with std::nullopt
    // show, and a pair with one half missing admits nobody.
    const Credentials both{"monuser", "s3cret"};
    const std::string denied = "ERR ACCESS-DENIED\n";
    // upsd's replies to a login word sent again, or with a word missing.
    const std::string kSetUser = "ERR ALREADY-SET-USERNAME\n";
    const std::string kSetPass = "ERR ALREADY-SET-PASSWORD\n";
    // USERNAME and PASSWORD with one word each are answered OK whether they match or not. The
    // verdict is reached at whichever of the two comes second, and it shows in that step's event
    // and in what later reads get. Matching is exact: "MONUSER" and "s3cre" are both rejected,
    // though the command words themselves may be in lower case.
    const std::vector<Row> rows = {
        {"no credentials: everything open; each login word once, as upsd",
         {},
         {{"LIST UPS", "", true},
          {"USERNAME x", "OK\n"},
          {"USERNAME y", kSetUser},
          {"PASSWORD", kInvalid},
          {"PASSWORD p", "OK\n"},
          {"PASSWORD q", kSetPass},
          {"GET VAR a b", "", true}}},
        {"reads denied before their arguments are checked",
         both,
         {{"VER", kVer},
          {"LIST", denied},
          {"GET", denied},
          {"LISTVARS", denied},
          {"REQ a@b@c", denied},
          {"STARTTLS", "ERR FEATURE-NOT-CONFIGURED\n"},
          {"FOO", "ERR UNKNOWN-COMMAND\n"}}},
        {"right pair logs in; words sent again are refused and keep the login",
         both,
         {{"USERNAME monuser", "OK\n"},
          {"PASSWORD s3cret", "OK\n", false, E::authenticated},
          {"LIST UPS", "", true},
          {"PASSWORD s3cret", kSetPass},
          {"USERNAME other", kSetUser},
          {"password wrong", kSetPass},
          {"LIST UPS", "", true}}},
        {"password before name logs in all the same",
         both,
         {{"PASSWORD s3cret", "OK\n"},
          {"LIST UPS", denied},
          {"USERNAME monuser", "OK\n", false, E::authenticated},
          {"LIST UPS", "", true}}},
        {"wrong name: no second try on the connection",
         both,
         {{"USERNAME MONUSER", "OK\n"},
          {"PASSWORD s3cret", "OK\n", false, E::username_rejected},
          {"LIST UPS", denied},
          {"USERNAME monuser", kSetUser},
          {"LIST UPS", denied}}},
        {"wrong password: the right one is refused afterwards",
         both,
         {{"USERNAME monuser", "OK\n"},
          {"PASSWORD s3cre", "OK\n", false, E::password_rejected},
          {"PASSWORD s3cret", kSetPass},
          {"LIST UPS", denied}}},
        {"a missing or extra word is an error and sets nothing",
         both,
         {{"USERNAME", kInvalid},
          {"USERNAME monuser extra", kInvalid},
          {"PASSWORD", kInvalid},
          {"PASSWORD s3cret extra", kInvalid},
          {"USERNAME monuser", "OK\n"},
          {"PASSWORD s3cret", "OK\n", false, E::authenticated}}},
        {"only a username configured: nobody gets in",
         {"monuser", std::nullopt},
         {{"USERNAME monuser", "OK\n"}, {"PASSWORD s3cret", "OK\n"}, {"LIST UPS", denied}}},
        {"only a password configured: nobody gets in",
         {std::nullopt, "s3cret"},
         {{"USERNAME monuser", "OK\n"}, {"PASSWORD s3cret", "OK\n"}, {"LIST UPS", denied}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The table holds the login state of one connection, so each row needs its own, while the
        // steps within a row share it and depend on their order.
        CommandTable commands(row.credentials);
        for (const auto& s : row.steps) {
            SCOPED_TRACE(s.line);
            Request request;
            parse_request(s.line, request);
            // A step that parses to no words would hand handle() an empty list. ASSERT leaves the
            // whole test here, not just the step.
            ASSERT_FALSE(request.words.empty());
            std::string out;
            const Outcome outcome = commands.handle(request.words, out);
            EXPECT_EQ(out, s.reply);
            // This checks whether a lookup is asked for, not which one; the command table test
            // below compares the lookup and its arguments.
            EXPECT_EQ(outcome.query.lookup != Lookup::none, s.lookup);
            EXPECT_EQ(outcome.auth, s.event);
        }
    }
}

// upsmon's handshake, with replies and errors as upsd 2.8.0 gives them (asked
// of a real upsd, in the same order of checks): two connections share one
// registry, so LOGIN counts and FSD latches are seen across them.
TEST(Commands, UpsmonHandshake) {
    // The fields are name, password, upsmon role, actions and permitted commands. The four users
    // cover both roles, a secondary with the FSD action added, and a user who can log in but has
    // no role.
    Credentials users;
    users.users = {{"mp", "pp", UpsmonRole::primary, {}, {}},
                   {"ms", "ps", UpsmonRole::secondary, {}, {}},
                   {"fsd", "pf", UpsmonRole::secondary, {"FSD"}, {}},
                   {"viewer", "pv", UpsmonRole::none, {}, {}}};
    // Just the pair and no user list: this login counts as a primary.
    Credentials single{"monuser", "s3cret"};
    struct Line {
        // Used as the index into the two sessions below, so other values would read past the
        // array.
        int conn;  // 0 or 1
        std::string line;
        std::string reply;
    };
    struct Row {
        const char* what;
        Credentials credentials;
        std::vector<Line> lines;
        // Compared as zero or above zero with any_fsd(); a row that leaves it out expects no
        // latch.
        std::size_t fsd_latched = 0;  // entries latched at the end (ups1)
    };
    const std::string denied = "ERR ACCESS-DENIED\n";
    // The order of the checks can be read from the rows. A missing username or password comes
    // before a missing argument, and that before an unknown UPS. After a LOGIN, a second one is
    // ALREADY-LOGGED-IN even for "nosuch". The counts run across both connections: connection 0
    // logs in for 1, connection 1 makes it 2, and LOGOUT on 0 brings it back to 1 while its
    // session object still exists.
    const std::vector<Row> rows = {
        {"credentials are asked for before anything else",
         users,
         {{0, "LOGIN", "ERR USERNAME-REQUIRED\n"},
          {0, "PRIMARY nosuch", "ERR USERNAME-REQUIRED\n"},
          {0, "USERNAME ms", "OK\n"},
          {0, "FSD ups1", "ERR PASSWORD-REQUIRED\n"},
          {0, "PASSWORD ps", "OK\n"},
          {0, "LOGIN", "ERR INVALID-ARGUMENT\n"},
          {0, "LOGIN ups1 extra", "ERR INVALID-ARGUMENT\n"},
          {0, "LOGIN nosuch", "ERR UNKNOWN-UPS\n"},
          {0, "GET NUMLOGINS", "ERR INVALID-ARGUMENT\n"},
          {0, "GET NUMLOGINS nosuch", "ERR UNKNOWN-UPS\n"}}},
        {"secondary: one LOGIN per connection, counted until LOGOUT; no PRIMARY or FSD",
         users,
         {{0, "USERNAME ms", "OK\n"},
          {0, "PASSWORD ps", "OK\n"},
          {0, "LOGIN ups1", "OK\n"},
          {0, "LOGIN ups1", "ERR ALREADY-LOGGED-IN\n"},
          {0, "LOGIN nosuch", "ERR ALREADY-LOGGED-IN\n"},
          {1, "USERNAME mp", "OK\n"},
          {1, "PASSWORD pp", "OK\n"},
          {1, "GET NUMLOGINS ups1 extra", "NUMLOGINS ups1 1\n"},
          {1, "LOGIN ups1", "OK\n"},
          {1, "GET NUMLOGINS ups1", "NUMLOGINS ups1 2\n"},
          {1, "GET NUMLOGINS ups2", "NUMLOGINS ups2 0\n"},
          {0, "PRIMARY ups1", denied},
          {0, "MASTER ups1", denied},
          {0, "FSD ups1", denied},
          {0, "LOGOUT", "OK Goodbye\n"},
          {1, "GET NUMLOGINS ups1", "NUMLOGINS ups1 1\n"}}},
        {"primary: PRIMARY, MASTER and FSD without a LOGIN, as upsd allows",
         users,
         {{0, "USERNAME mp", "OK\n"},
          {0, "PASSWORD pp", "OK\n"},
          {0, "PRIMARY ups1", "OK PRIMARY-GRANTED\n"},
          {0, "MASTER ups1", "OK MASTER-GRANTED\n"},
          {0, "PRIMARY nosuch", "ERR UNKNOWN-UPS\n"},
          {0, "PRIMARY ups1 x", "ERR INVALID-ARGUMENT\n"},
          {0, "FSD nosuch", "ERR UNKNOWN-UPS\n"},
          {0, "FSD ups1", "OK FSD-SET\n"}},
         1},
        {"the FSD action lets a secondary set FSD, not claim PRIMARY",
         users,
         {{0, "USERNAME fsd", "OK\n"},
          {0, "PASSWORD pf", "OK\n"},
          {0, "PRIMARY ups1", denied},
          {0, "FSD ups1", "OK FSD-SET\n"}},
         1},
        {"no upsmon role, or a wrong password: LOGIN denied, like upsd",
         users,
         {{0, "USERNAME viewer", "OK\n"},
          {0, "PASSWORD pv", "OK\n"},
          {0, "LOGIN ups1", denied},
          {0, "GET NUMLOGINS ups1", "NUMLOGINS ups1 0\n"},
          {1, "USERNAME mp", "OK\n"},
          {1, "PASSWORD wrong", "OK\n"},
          {1, "LOGIN ups1", denied},
          {1, "PRIMARY ups1", denied},
          {1, "GET NUMLOGINS ups1", denied}}},
        {"a role is kept for the connection: sending other credentials changes nothing",
         users,
         {{0, "USERNAME ms", "OK\n"},
          {0, "PASSWORD ps", "OK\n"},
          {0, "LOGIN ups1", "OK\n"},
          {0, "USERNAME mp", "ERR ALREADY-SET-USERNAME\n"},
          {0, "PASSWORD pp", "ERR ALREADY-SET-PASSWORD\n"},
          {0, "PRIMARY ups1", denied},
          {0, "FSD ups1", denied},
          {1, "USERNAME mp", "OK\n"},
          {1, "PASSWORD pp", "OK\n"},
          {1, "USERNAME viewer", "ERR ALREADY-SET-USERNAME\n"},
          {1, "PASSWORD pv", "ERR ALREADY-SET-PASSWORD\n"},
          {1, "PRIMARY ups1", "OK PRIMARY-GRANTED\n"}}},
        {"the single pair acts as a primary",
         single,
         {{0, "USERNAME monuser", "OK\n"},
          {0, "PASSWORD s3cret", "OK\n"},
          {0, "LOGIN ups1", "OK\n"},
          {0, "PRIMARY ups1", "OK PRIMARY-GRANTED\n"},
          {0, "GET NUMLOGINS ups1", "NUMLOGINS ups1 1\n"}}},
        {"no credentials configured: no roles, LOGIN denied",
         Credentials{},
         {{0, "USERNAME anyone", "OK\n"},
          {0, "PASSWORD x", "OK\n"},
          {0, "LOGIN ups1", denied},
          {0, "GET NUMLOGINS ups1", "NUMLOGINS ups1 0\n"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Declared outside the inner block so that it outlives the sessions, which release their
        // logins when they go. Most rows that log in send no LOGOUT, so the count of 0 at the end
        // depends on that release.
        UpsmonRegistry registry;
        {
            // Both sessions share one read-only set of accounts, while each keeps its own login
            // state.
            auto accounts = std::make_shared<const Accounts>(row.credentials);
            CommandTable sessions[] = {CommandTable(accounts), CommandTable(accounts)};
            for (const auto& l : row.lines) {
                SCOPED_TRACE(l.line);
                Request request;
                parse_request(l.line, request);
                ASSERT_FALSE(request.words.empty());
                std::string out;
                const Outcome outcome = sessions[l.conn].handle(request.words, out);
                const Query& q = outcome.query;
                // These commands take two steps. handle() checks what the connection knows by
                // itself and leaves out empty; complete_handshake() then needs to be told whether
                // the UPS exists, and reads or changes the registry. Here each name but "nosuch"
                // exists, which is why ups2 is known and has 0 logins.
                if (q.lookup == Lookup::handshake)
                    sessions[l.conn].complete_handshake(q, q.ups != "nosuch", registry, out,
                                                        Clock::now());
                EXPECT_EQ(out, l.reply);
            }
            // Asked while both sessions are still alive, so the row is judged on the latch alone
            // and not on what ending a session does.
            EXPECT_EQ(registry.any_fsd(), row.fsd_latched > 0);
        }
        // The sessions' end released their logins.
        EXPECT_EQ(registry.logins("ups1"), 0u);
    }
}

TEST(UpsmonRegistry, FsdLatchHoldsUntilEveryUnitIsBackOnLineForTheHoldTime) {
    UpsmonRegistry r;
    // The listener hears each latch set, with who set it, and released, once.
    std::vector<std::string> told;
    // The origin is a null pointer when the latch is released, so it must be tested before use.
    // The listener holds a reference to told.
    r.set_fsd_listener([&](std::string_view ups, const FsdOrigin* origin) {
        told.push_back(std::string(ups) +
                       (origin ? " set by " + origin->user + " from " + origin->address
                               : std::string(" released")));
    });
    // The registry gets its times as arguments, so the test can let hours pass by arithmetic,
    // without waiting.
    const auto t0 = Clock::now();
    using F = UpsmonRegistry::Fsd;
    // Being on line matters only to a latched entry: without a latch the result is none, and
    // nothing gets latched by asking.
    EXPECT_EQ(r.hold_fsd("rack", true, t0), F::none);
    EXPECT_TRUE(r.set_fsd("rack", t0, {"mp", "10.0.0.7"}));
    // The second FSD is not a new latch: it returns false, keeps the first origin and is not told
    // to the listener.
    EXPECT_FALSE(r.set_fsd("rack", t0, {"other", "10.0.0.8"}));
    EXPECT_EQ(r.latched(), std::vector<std::string>{"rack"});
    EXPECT_EQ(r.hold_fsd("other", true, t0), F::none);
    // Time since the latch was set does not count. A unit that is still off line after an hour
    // holds it.
    EXPECT_EQ(r.hold_fsd("rack", false, t0 + std::chrono::hours(1)), F::held);
    // Back on line: the hold counts from the first reply that saw it.
    const auto back = t0 + std::chrono::hours(2);
    EXPECT_EQ(r.hold_fsd("rack", true, back), F::held);
    // One millisecond short of the hold time is still held.
    EXPECT_EQ(r.hold_fsd("rack", true, back + kFsdHold - std::chrono::milliseconds(1)), F::held);
    // A relapse starts it again.
    EXPECT_EQ(r.hold_fsd("rack", false, back + kFsdHold), F::held);
    // The relapse one hold time after back wiped that first stretch, so counting starts over at
    // this later moment and not at back.
    const auto again = back + 2 * kFsdHold;
    EXPECT_EQ(r.hold_fsd("rack", true, again), F::held);
    // The limit is inclusive: exactly kFsdHold after the reply that saw the unit on line again,
    // the latch is released.
    EXPECT_EQ(r.hold_fsd("rack", true, again + kFsdHold), F::released);
    EXPECT_FALSE(r.any_fsd());
    EXPECT_TRUE(r.latched().empty());
    // After the release the entry is as before the first FSD. Going off line does not bring the
    // latch back.
    EXPECT_EQ(r.hold_fsd("rack", false, again + kFsdHold), F::none);
    // Two messages for the whole sequence: the refused second set_fsd() and the calls that
    // returned held were silent.
    EXPECT_EQ(told, (std::vector<std::string>{"rack set by mp from 10.0.0.7", "rack released"}));

    // FSD goes in front as a word of its own. A status that already has it stays as it is, so it
    // does not appear twice, and an empty status gives "FSD" without a trailing blank.
    EXPECT_EQ(with_fsd("OB DISCHRG"), "FSD OB DISCHRG");
    EXPECT_EQ(with_fsd("OL FSD"), "OL FSD");
    EXPECT_EQ(with_fsd(""), "FSD");
    // The status is compared word by word: OB outweighs an OL next to it, and "OLX" is not OL
    // although it begins with it.
    EXPECT_TRUE(status_on_line("OL CHRG"));
    EXPECT_FALSE(status_on_line("OL OB"));
    EXPECT_FALSE(status_on_line("OLX"));
}

TEST(Commands, Table) {
    // Command words match in upper or lower case, while UPS and variable names keep the case they
    // were sent in. GET and LIST ignore surplus words; VER, NETVER and LOGOUT refuse them. REQ
    // wants exactly one "@", and the variable name before it may be empty, in which case the
    // lookup is still made.
    struct Row {
        const char* line;
        std::string reply;
        Lookup lookup = Lookup::none;
        std::string_view ups = {}, var = {};
        bool close = false;
    } rows[] = {
        {"VER", kVer},
        {"ver", kVer},
        {"VER x", "ERR INVALID-ARGUMENT\n"},
        {"LOGOUT", "OK Goodbye\n", Lookup::none, {}, {}, true},
        {"Logout x", "ERR INVALID-ARGUMENT\n"},
        {"STARTTLS", "ERR FEATURE-NOT-CONFIGURED\n"},
        {"LIST", "ERR INVALID-ARGUMENT\n"},
        {"LIST UPS extra", "", Lookup::ups_list},
        {"list ups", "", Lookup::ups_list},
        {"LIST FOO ups1", "ERR INVALID-ARGUMENT\n"},
        {"LIST VAR", "ERR INVALID-ARGUMENT\n"},
        {"LIST VAR ups1", "", Lookup::variables, "ups1"},
        {"List Var ups1 extra", "", Lookup::variables, "ups1"},
        {"LISTVARS", "ERR INVALID-ARGUMENT\n"},
        {"LISTVARS ups1", "", Lookup::variables, "ups1"},
        {"GET VAR ups1", "ERR INVALID-ARGUMENT\n"},
        {"GET DESC ups1 battery.charge", "", Lookup::var_desc, "ups1", "battery.charge"},
        {"GET DESC ups1", "ERR INVALID-ARGUMENT\n"},
        {"get type ups1 x extra", "", Lookup::var_type, "ups1", "x"},
        {"GET CMDDESC ups1 load.off", "", Lookup::cmd_desc, "ups1", "load.off"},
        {"GET UPSDESC ups1", "", Lookup::ups_desc, "ups1"},
        {"GET UPSDESC", "ERR INVALID-ARGUMENT\n"},
        {"LIST RW ups1", "", Lookup::rw_list, "ups1"},
        {"LIST CMD ups1", "", Lookup::cmd_list, "ups1"},
        {"LIST CLIENT ups1", "", Lookup::client_list, "ups1"},
        {"LIST CMD", "ERR INVALID-ARGUMENT\n"},
        {"LIST ENUM ups1 battery.type", "", Lookup::enum_list, "ups1", "battery.type"},
        {"LIST RANGE ups1 battery.charge", "", Lookup::range_list, "ups1", "battery.charge"},
        {"LIST RANGE ups1", "ERR INVALID-ARGUMENT\n"},
        {"NETVER", "1.3\n"},
        {"PROTVER", "1.3\n"},
        {"NETVER x", "ERR INVALID-ARGUMENT\n"},
        {"HELP",
         "Commands: HELP VER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME PASSWORD STARTTLS\n"},
        {"GET VAR ups1 battery.charge extra", "", Lookup::variable, "ups1", "battery.charge"},
        {"get var UPS1 Battery.Charge", "", Lookup::variable, "UPS1", "Battery.Charge"},
        {"GET FOO ups1 x", "ERR INVALID-ARGUMENT\n"},
        {"REQ", "ERR INVALID-ARGUMENT\n"},
        {"REQ battery.charge", "ERR INVALID-ARGUMENT\n"},
        {"REQ battery.charge@ups1", "", Lookup::variable, "ups1", "battery.charge"},
        {"REQ battery.charge@ups1@x", "ERR INVALID-ARGUMENT\n"},
        {"REQ @ups1", "", Lookup::variable, "ups1", ""},
        {"FOO", "ERR UNKNOWN-COMMAND\n"},
    };
    // Without credentials the reads are open. One table serves all the rows, so none of them may
    // depend on a login. LOGOUT merely sets close in the outcome, and the rows after it are still
    // answered: ending the connection is up to the caller.
    CommandTable commands(Credentials{});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        Request request;
        parse_request(r.line, request);
        std::string out;
        const Outcome outcome = commands.handle(request.words, out);
        EXPECT_EQ(out, r.reply);
        // The defaults in Row make this strict for refused requests as well: an error reply must
        // come with no lookup and with empty names.
        EXPECT_EQ(outcome.query.lookup, r.lookup);
        EXPECT_EQ(outcome.query.ups, r.ups);
        EXPECT_EQ(outcome.query.var, r.var);
        EXPECT_EQ(outcome.close, r.close);
    }
}

TEST(Replies, QuotingListsAndErrors) {
    std::string out;
    // Quote, backslash and hash get a backslash in front. CR and LF become blanks, because a line
    // break inside a value would end the reply line early and make the client read the rest as
    // another one.
    append_quoted_value(out, "a\"b\\c#d\re\nf");
    EXPECT_EQ(out, "a\\\"b\\\\c\\#d e f");

    out.clear();
    // v2 stands in both lists and is shown once, as virtual with its own description; v1 has none
    // and gets the default text. Virtual entries come first, then the remaining devices in the
    // order given, d1 and d2.
    format_ups_list(
        out, {{.name = "v1", .tag = "t"}, {.name = "v2", .tag = "t", .description = "My \"UPS\""}},
        {"d1", "v2", "d2"});
    EXPECT_EQ(out,
              "BEGIN LIST UPS\nUPS v1 \"Virtual UPS\"\nUPS v2 \"My \\\"UPS\\\"\"\n"
              "UPS d1 \"Real Device\"\nUPS d2 \"Real Device\"\nEND LIST UPS\n");

    // Inserted out of order on purpose: the reply is sorted by byte value, which puts the
    // upper-case Z before a and b.
    const UpsVariables vars{{"b", "2"}, {"Z", "z"}, {"a", "x\"y"}};
    out.clear();
    format_variables(out, "u", &vars);
    EXPECT_EQ(
        out,
        "BEGIN LIST VAR u\nVAR u Z \"z\"\nVAR u a \"x\\\"y\"\nVAR u b \"2\"\nEND LIST VAR u\n");
    out.clear();
    format_variables(out, "u", nullptr);
    EXPECT_EQ(out, "ERR UNKNOWN-UPS\n");
    out.clear();
    // The formatters append, so three calls without a clear give three replies in a row: found,
    // wrong case and therefore not supported, and no such UPS.
    format_variable(out, "u", "a", &vars);
    format_variable(out, "u", "A", &vars);
    format_variable(out, "u", "a", nullptr);
    EXPECT_EQ(out, "VAR u a \"x\\\"y\"\nERR VAR-NOT-SUPPORTED\nERR UNKNOWN-UPS\n");
}

// With a certificate STARTTLS is accepted once; with require_for_login the
// credentials wait for it. Bytes behind STARTTLS, sent before the handshake
// could have started, end the connection unanswered.
TEST(ServerCodec, StartTls) {
    Fixture f = basic();
    f.credentials = {"mon", "pw"};
    // offered lets STARTTLS be accepted, and required_for_login refuses credentials until then.
    // Both are switched on here; the end of the test turns the second one off again.
    f.tls = {.offered = true, .required_for_login = true};
    const std::string denied = "ERR ACCESS-DENIED\n";
    struct Row {
        std::string input;
        std::string want;
    } rows[] = {
        {"USERNAME mon\nPASSWORD pw\nLOGIN ups1\n", denied + denied + denied},
        {"STARTTLS extra\n", kInvalid},
        // Each line in its own piece: the client waits for OK STARTTLS.
        {"STARTTLS\n", "OK STARTTLS\n[TLS]"},
        {"STARTTLS\nUSERNAME mon\n", ""},
    };
    // Each row goes over as a single piece. That is what sets off the last one: USERNAME is
    // already in the buffer when STARTTLS is read, so the codec closes without even sending OK
    // STARTTLS.
    for (const auto& row : rows) EXPECT_EQ(f.run(row.input), row.want) << row.input;
    const std::string session =
        "STARTTLS\nSTARTTLS\nUSERNAME mon\nPASSWORD pw\nGET VAR ups1 ups.status\n";
    // The lengths of the five lines with their line feeds: "STARTTLS\n" is 9 and "GET VAR ups1
    // ups.status\n" is 24. They must follow a change to session, or a line would share a piece
    // with STARTTLS and end the connection.
    const std::vector<std::size_t> lines = {9, 9, 13, 12, 24};
    // The second STARTTLS is refused without another handshake and does no harm: the login after
    // it works, and the read is answered.
    EXPECT_EQ(f.run(session, lines),
              "OK STARTTLS\n[TLS]ERR ALREADY-SSL-MODE\nOK\nOK\nVAR ups1 ups.status \"OL\"\n");
    // Without require_for_login, credentials before TLS are taken.
    f.tls.required_for_login = false;
    EXPECT_EQ(f.run("USERNAME mon\nPASSWORD pw\nGET VAR ups1 ups.status\n"),
              "OK\nOK\nVAR ups1 ups.status \"OL\"\n");
}

TEST(Commands, ChangesAreCheckedInUpsdsOrderAndTrackingIsPerConnection) {
    // Credentials first (sent, not yet checked), then the arguments; the
    // UPS, the command and the user's rights are the connection's to check.
    struct Row {
        // For INSTCMD the command's name travels in var and its optional parameter in value. For
        // SET VAR they are the variable and its new value, and for GET TRACKING var holds the id
        // while ups stays empty.
        const char* line;
        std::string reply;
        Command command = Command::none;
        std::string_view ups = {}, var = {}, value = {};
    };
    // Surplus words are ignored where the request is otherwise complete: "30 extra" passes on
    // "30". GET TRACKING with an id depends on the state: while tracking is off it is refused with
    // FEATURE-NOT-CONFIGURED, and after SET TRACKING on the same id is handed on as a query.
    const std::vector<std::vector<Row>> conversations = {
        {{"INSTCMD ups1 load.off", "ERR USERNAME-REQUIRED\n"},
         {"SET VAR ups1 x y", "ERR USERNAME-REQUIRED\n"},
         {"SET TRACKING ON", "ERR USERNAME-REQUIRED\n"},
         {"USERNAME admin", "OK\n"},
         {"instcmd ups1 load.off", "ERR PASSWORD-REQUIRED\n"},
         {"PASSWORD nope", "OK\n"},
         {"INSTCMD", "ERR INVALID-ARGUMENT\n"},
         {"INSTCMD ups1", "ERR INVALID-ARGUMENT\n"},
         {"INSTCMD ups1 load.off", "", Command::instcmd, "ups1", "load.off"},
         {"INSTCMD ups1 test.battery.start.deep 30 extra", "", Command::instcmd, "ups1",
          "test.battery.start.deep", "30"},
         {"SET", "ERR INVALID-ARGUMENT\n"},
         {"SET FOO", "ERR INVALID-ARGUMENT\n"},
         {"SET VAR ups1 ups.mfr", "ERR INVALID-ARGUMENT\n"},
         {"set var ups1 ups.id \"a b\"", "", Command::set_var, "ups1", "ups.id", "a b"},
         {"GET TRACKING", "OFF\n"},
         {"GET TRACKING 0B1E", "ERR FEATURE-NOT-CONFIGURED\n"},
         {"SET TRACKING", "ERR INVALID-ARGUMENT\n"},
         {"SET TRACKING yes", "ERR INVALID-ARGUMENT\n"},
         {"SET TRACKING on", "OK\n"},
         {"GET TRACKING", "ON\n"},
         {"GET TRACKING 0B1E extra", "", Command::tracking, {}, "0B1E"},
         {"SET TRACKING OFF", "OK\n"},
         {"GET TRACKING", "OFF\n"}},
        // A new connection starts with tracking off.
        {{"GET TRACKING", "OFF\n"}},
    };
    for (const auto& conversation : conversations) {
        // Username, password and the tracking switch live in this object, so a conversation's rows
        // build on each other. The second conversation shows that none of it is shared between
        // tables.
        CommandTable commands(Credentials{});
        for (const auto& r : conversation) {
            SCOPED_TRACE(r.line);
            Request request;
            parse_request(r.line, request);
            std::string out;
            const Outcome outcome = commands.handle(request.words, out);
            EXPECT_EQ(out, r.reply);
            // A lookup of kind command appears exactly when a change or a tracking query is to be
            // passed on; rows with a reply text must leave it at none.
            EXPECT_EQ(outcome.query.lookup,
                      r.command == Command::none ? Lookup::none : Lookup::command);
            EXPECT_EQ(outcome.query.command, r.command);
            EXPECT_EQ(outcome.query.ups, r.ups);
            EXPECT_EQ(outcome.query.var, r.var);
            EXPECT_EQ(outcome.query.value, r.value);
        }
    }
}

TEST(Commands, RightsAsUpsdUsersGivesThem) {
    // The role is none, yet this user may do everything tested here: the rights to set variables
    // and to run commands come from the two lists, not from the role.
    const EmulatorUser all{"a", "p", UpsmonRole::none, {"set"}, {"ALL"}};
    // "Load.Off" permits "load.off", so command names match regardless of case. Neither the
    // primary role nor the FSD action gives the right to set variables.
    const EmulatorUser some{"s", "p", UpsmonRole::primary, {"FSD"}, {"beeper.disable", "Load.Off"}};
    const EmulatorUser none{"n", "p", UpsmonRole::secondary, {}, {}};
    struct Row {
        const EmulatorUser* user;
        std::string_view cmd;
        bool instcmd, set;
    } rows[] = {
        {&all, "load.off", true, true},         {&all, "anything", true, true},
        {&some, "beeper.disable", true, false}, {&some, "load.off", true, false},
        {&some, "load.on", false, false},       {&none, "load.off", false, false},
        {nullptr, "load.off", false, false},
    };
    // A null user stands for a login that matched nobody. Both functions accept it and say no, and
    // the trace text has to test for it before reading the name.
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.user ? r.user->name : "nobody") + " " + std::string(r.cmd));
        EXPECT_EQ(may_run_instcmd(r.user, r.cmd), r.instcmd);
        EXPECT_EQ(may_set_variables(r.user), r.set);
    }
}

TEST(Replies, CommandsPassedOnQuoteEveryArgument) {
    Query q;
    q.lookup = Lookup::command;
    q.command = Command::instcmd;
    q.var = "load.off";
    // An empty value adds no third argument; an empty pair of quotes would be a parameter in its
    // own right.
    EXPECT_EQ(upstream_command(q, "up"), "INSTCMD \"up\" \"load.off\"");
    q.value = "3 0";
    // The quotes keep "3 0" one argument, where a bare blank would split it into two.
    EXPECT_EQ(upstream_command(q, "up"), "INSTCMD \"up\" \"load.off\" \"3 0\"");
    q.command = Command::set_var;
    q.var = "ups.id";
    q.value = "a\"b\\c";
    // Quotes and backslashes are escaped inside the quotes, so an argument can't end early and
    // turn its remainder into further words of the command.
    EXPECT_EQ(upstream_command(q, "u p"), "SET VAR \"u p\" \"ups.id\" \"a\\\"b\\\\c\"");
    q.command = Command::tracking;
    q.var = "0B1E";
    // value still holds the text from the SET VAR above, but a tracking question consists of the
    // id alone, and the UPS name is left out as well.
    EXPECT_EQ(upstream_command(q, "up"), "GET TRACKING \"0B1E\"");
}

TEST(Replies, PassedOnUnderTheGatewaysName) {
    // The question for the server: its own name for the unit, every
    // argument quoted so that it stays one argument there.
    struct Ask {
        // Filled in the order lookup, UPS and variable. The query holds "u", the gateway's name,
        // and the line must have "up", the server's name, so a mix-up of the two would show.
        Query query;
        const char* line;
    } asks[] = {
        {{Lookup::var_type, "u", "battery.charge"}, "GET TYPE \"up\" \"battery.charge\""},
        {{Lookup::var_desc, "u", "a \"b\\"}, "GET DESC \"up\" \"a \\\"b\\\\\""},
        {{Lookup::cmd_desc, "u", "load.off"}, "GET CMDDESC \"up\" \"load.off\""},
        {{Lookup::ups_desc, "u"}, "GET UPSDESC \"up\""},
        {{Lookup::rw_list, "u"}, "LIST RW \"up\""},
        {{Lookup::cmd_list, "u"}, "LIST CMD \"up\""},
        {{Lookup::enum_list, "u", "x"}, "LIST ENUM \"up\" \"x\""},
        {{Lookup::range_list, "u", "x"}, "LIST RANGE \"up\" \"x\""},
    };
    for (const auto& a : asks) EXPECT_EQ(upstream_request(a.query, "up"), a.line);

    // The reply, with the gateway's name where the server wrote its own.
    std::string out;
    // The name is replaced in the first and last line of a list and in the rows between, and the
    // value behind it is left as it came. An ERR line names no unit and passes unchanged. Each
    // line gets its line feed here.
    append_passed_reply(out, {"BEGIN LIST RW up", "RW up battery.charge \"100\"", "END LIST RW up"},
                        "ups1-b");
    append_passed_reply(out, {"DESC up x \"A b\""}, "ups1-b");
    append_passed_reply(out, {"ERR VAR-NOT-SUPPORTED"}, "ups1-b");
    append_passed_reply(out, {"BEGIN LIST ENUM up v", "ENUM up v \"a\"", "END LIST ENUM up v"},
                        "g");
    EXPECT_EQ(out,
              "BEGIN LIST RW ups1-b\nRW ups1-b battery.charge \"100\"\nEND LIST RW ups1-b\n"
              "DESC ups1-b x \"A b\"\nERR VAR-NOT-SUPPORTED\n"
              "BEGIN LIST ENUM g v\nENUM g v \"a\"\nEND LIST ENUM g v\n");

    // A unit named with a space: the server writes it bare (upsd 2.8.0) or
    // quoted; it is found either way, and a gateway's name that holds a
    // space goes quoted, as upsd's clients read it back.
    out.clear();
    // The last argument is the unit's name on the server. It is needed because "rack 2" written
    // bare looks like two words, and replacing only the first would leave a stray 2 in the reply.
    append_passed_reply(out, {"BEGIN LIST RW rack 2", "RW rack 2 x \"1\"", "END LIST RW rack 2"},
                        "rack-two", "rack 2");
    // The server's quoted and bare forms both become the quoted "my rack", while "rack-two" above
    // went out bare: quoting depends on the gateway's name and not on how the server wrote its
    // own.
    append_passed_reply(out, {"UPSDESC \"rack 2\" \"Rack two\"", "TYPE rack 2 x RW NUMBER"},
                        "my rack", "rack 2");
    EXPECT_EQ(out,
              "BEGIN LIST RW rack-two\nRW rack-two x \"1\"\nEND LIST RW rack-two\n"
              "UPSDESC \"my rack\" \"Rack two\"\nTYPE \"my rack\" x RW NUMBER\n");

    // The word RW is dropped and the type after it kept, so a client does not take the variable
    // for a writable one. A reply that is not a type line comes back unchanged.
    EXPECT_EQ(as_read_only_type("TYPE rack battery.charge RW NUMBER"),
              "TYPE rack battery.charge NUMBER");
    EXPECT_EQ(as_read_only_type("TYPE rack device.mfr RW STRING:32"),
              "TYPE rack device.mfr STRING:32");
    EXPECT_EQ(as_read_only_type("ERR VAR-NOT-SUPPORTED"), "ERR VAR-NOT-SUPPORTED");
}

TEST(Replies, ANameWithASpaceIsQuotedAndEveryOtherWrittenAsUpsdDoes) {
    const UpsVariables vars{{"ups.status", "OL"}, {"battery.charge", "87"}};
    std::string out;
    format_ups_list(out, {}, {"rack 2", "ups1"});
    format_variables(out, "rack 2", &vars);
    format_variable(out, "rack 2", "ups.status", &vars);
    format_variables(out, "ups1", &vars);
    // The client's address is written bare, unlike the unit's name, which is quoted for its space.
    // The two LIST VAR replies above show the variables sorted, whatever the order they were given
    // in.
    append_client_list(out, "rack 2", {"127.0.0.1"});
    EXPECT_EQ(out,
              "BEGIN LIST UPS\nUPS \"rack 2\" \"Real Device\"\nUPS ups1 \"Real Device\"\n"
              "END LIST UPS\n"
              "BEGIN LIST VAR \"rack 2\"\nVAR \"rack 2\" battery.charge \"87\"\n"
              "VAR \"rack 2\" ups.status \"OL\"\nEND LIST VAR \"rack 2\"\n"
              "VAR \"rack 2\" ups.status \"OL\"\n"
              "BEGIN LIST VAR ups1\nVAR ups1 battery.charge \"87\"\nVAR ups1 ups.status \"OL\"\n"
              "END LIST VAR ups1\n"
              "BEGIN LIST CLIENT \"rack 2\"\nCLIENT \"rack 2\" 127.0.0.1\n"
              "END LIST CLIENT \"rack 2\"\n");
}

TEST(Replies, VirtualEntryAnswersItself) {
    const VirtualUpsConfig rack{.name = "rack", .tag = "t", .description = "Rack \"A\""};
    // A virtual entry reports no writable variables, commands, clients, enums or ranges of its
    // own. Those replies are still complete lists, begin and end without rows, because a client
    // reads on until the END line.
    struct Row {
        Query query;
        std::string reply;  // "" when its lowest unit answers
    } rows[] = {
        {{Lookup::ups_desc, "rack"}, "UPSDESC rack \"Rack \\\"A\\\"\"\n"},
        {{Lookup::rw_list, "rack"}, "BEGIN LIST RW rack\nEND LIST RW rack\n"},
        {{Lookup::cmd_list, "rack"}, "BEGIN LIST CMD rack\nEND LIST CMD rack\n"},
        {{Lookup::client_list, "rack"}, "BEGIN LIST CLIENT rack\nEND LIST CLIENT rack\n"},
        {{Lookup::enum_list, "rack", "x"}, "BEGIN LIST ENUM rack x\nEND LIST ENUM rack x\n"},
        {{Lookup::range_list, "rack", "x"}, "BEGIN LIST RANGE rack x\nEND LIST RANGE rack x\n"},
        {{Lookup::cmd_desc, "rack", "load.off"},
         "CMDDESC rack load.off \"Description unavailable\"\n"},
        {{Lookup::var_type, "rack", "x"}, ""},
        {{Lookup::var_desc, "rack", "x"}, ""},
    };
    for (const auto& r : rows) {
        std::string out;
        // The return value tells the caller whether the request is dealt with. On false nothing
        // may have been appended, since the answer of the lowest unit goes to the client in its
        // place.
        EXPECT_EQ(append_virtual_reply(out, r.query, rack), !r.reply.empty());
        EXPECT_EQ(out, r.reply);
    }
}

TEST(Requests, LoggedFormMasksThePassword) {
    struct Row {
        const char* raw;
        const char* logged;
    } rows[] = {
        {"  PASSWORD s3cret\r", "PASSWORD ****"},
        {"password s3cret", "password ****"},
        {"USERNAME monuser", "USERNAME monuser"},
        {"GET VAR a\x01 b", "GET VAR a\\u{1} b"},
        {"   ", ""},
        {"PASSWORD \"s3cret", "PASSWORD ****"},  // masked also when it does not parse
        {"\"password\" s3cret\\", "password ****"},
        {"GET VAR \xFF\x01", "GET VAR \\x{ff}\\u{1}"},  // never a byte that is not UTF-8
    };
    for (const auto& r : rows) {
        Request request;
        // For the unclosed quote and the trailing escape, parsing fails and leaves no words. The
        // mask therefore has to work from what else the request holds, otherwise a mistyped
        // PASSWORD line would put the password in the log.
        parse_request(r.raw, request);
        EXPECT_EQ(loggable_request(request), r.logged) << r.raw;
    }
}
