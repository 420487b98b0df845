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
// Stops like the connection does: at LOGOUT, the end of the stream or a
// protocol error, which is noted as "<error: ...>".
struct Fixture {
    std::vector<VirtualUpsConfig> virtual_ups;
    std::vector<std::string_view> devices;
    std::map<std::string, VariableTexts, std::less<>> variables;
    Credentials credentials;

    std::string run(std::string_view input, const std::vector<std::size_t>& pieces) const {
        ServerCodec codec(credentials);
        std::string transcript;
        std::size_t fed = 0, piece = 0;
        std::string_view bytes;
        auto in = ServerCodec::Input::more;
        for (;;) {
            const auto event = codec.feed(std::exchange(bytes, {}), in);
            using Kind = ServerCodec::Event::Kind;
            switch (event.kind) {
                case Kind::need_more: {
                    if (fed == input.size()) {
                        in = ServerCodec::Input::end;
                        break;
                    }
                    std::size_t n = piece < pieces.size() ? pieces[piece++] : input.size() - fed;
                    n = std::min(n, input.size() - fed);
                    bytes = input.substr(fed, n);
                    fed += n;
                    break;
                }
                case Kind::failed:
                    return transcript + "<error: " + message(event.error) + ">";
                case Kind::close:
                    return transcript + std::string(event.reply);
                case Kind::reply:
                    transcript += event.reply;
                    break;
                case Kind::lookup:
                    transcript += answer(event.query);
                    break;
            }
        }
    }

    std::string answer(const Query& query) const {
        std::string out;
        if (query.lookup == Lookup::ups_list) {
            format_ups_list(out, virtual_ups, devices);
        } else {
            auto it = variables.find(query.ups);
            const VariableTexts* vars = it == variables.end() ? nullptr : &it->second;
            if (query.lookup == Lookup::variable)
                format_variable(out, query.ups, query.var, vars);
            else
                format_variables(out, query.ups, vars);
        }
        return out;
    }

    std::string run(std::string_view input) const { return run(input, {}); }
};

Fixture basic() {
    Fixture f;
    f.virtual_ups = {{.name = "rack", .tag = "t"}};
    f.devices = {"ups1", "rack"};
    f.variables = {{"ups1", {{"battery.charge", "100"}, {"ups.status", "OL"}}}};
    return f;
}

const std::string kVer = "Network UPS Tools volthaven 0.1.0\n";

}  // namespace

TEST(RequestFramer, SameRepliesWhereverTheInputIsSplit) {
    const Fixture f = basic();
    const std::string input =
        "VER\r\n\n  \xC2\xA0GET VAR ups1 battery.charge\xE2\x80\x83\nLIST UPS\nNETVER\n"
        "LIST VAR ups1\nGET VAR nosuch x\nVER";
    const std::string want = kVer + "VAR ups1 battery.charge \"100\"\n" +
                             "BEGIN LIST UPS\nUPS rack \"Virtual UPS\"\nUPS ups1 \"Real "
                             "Device\"\nEND LIST UPS\n" +
                             "ERR CMD-NOT-SUPPORTED\n" +
                             "BEGIN LIST VAR ups1\nVAR ups1 battery.charge \"100\"\nVAR ups1 "
                             "ups.status \"OL\"\nEND LIST VAR ups1\n" +
                             "ERR UNKNOWN-UPS\n" + kVer;
    EXPECT_EQ(f.run(input), want);
    for (std::size_t cut = 0; cut <= input.size(); ++cut)
        EXPECT_EQ(f.run(input, {cut}), want) << "split at " << cut;
    EXPECT_EQ(f.run(input, std::vector<std::size_t>(input.size(), 1)), want) << "byte by byte";
}

TEST(RequestFramer, LineLimitsAndEnds) {
    const Fixture f = basic();
    struct Row {
        const char* what;
        std::string input;
        std::string want;
    } rows[] = {
        {"LOGOUT ends; the pipelined line is dropped", "LOGOUT now\nVER\n", "OK Goodbye\n"},
        {"empty stream", "", ""},
        {"longest line", std::string(kMaxRequestLine, 'A') + "\nVER\n",
         "ERR CMD-NOT-SUPPORTED\n" + kVer},
        {"one byte too long", std::string(kMaxRequestLine + 1, 'A') + "\nVER\n",
         "<error: request line longer than 4096 bytes>"},
        {"endless line without line feed", std::string(3 * kMaxRequestLine, 'A'),
         "<error: request line longer than 4096 bytes>"},
        {"not UTF-8, after an answer", "VER\nVER \xFF\xFE\n",
         kVer + "<error: request line is not valid UTF-8>"},
        {"overlong encoding", "VER \xC0\xAF\n", "<error: request line is not valid UTF-8>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(f.run(r.input), r.want);
        // Split into reads of a typical size, and at every byte.
        EXPECT_EQ(f.run(r.input, std::vector<std::size_t>(r.input.size() / 512 + 1, 512)), r.want);
        EXPECT_EQ(f.run(r.input, std::vector<std::size_t>(r.input.size(), 1)), r.want);
    }
}

TEST(RequestFramer, PartialLineCarriesOverWhenHandedOutBytesAreDropped) {
    // Each feed drops the lines handed out before; the partial line behind
    // them must survive that, however often it happens.
    RequestFramer framer;
    std::string_view line;
    for (int i = 0; i < 10000; ++i) {
        framer.feed("VER\nV");
        ASSERT_EQ(framer.next(line), RequestFramer::Status::line);
        ASSERT_EQ(line, i == 0 ? "VER" : "VVER");
        ASSERT_EQ(framer.next(line), RequestFramer::Status::need_more);
    }
    framer.feed("\n");
    ASSERT_EQ(framer.next(line), RequestFramer::Status::line);
    EXPECT_EQ(line, "V");
}

TEST(Commands, LoginStateMachine) {
    using E = AuthEvent;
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
    const Credentials both{"monuser", "s3cret"};
    const std::string denied = "ERR ACCESS-DENIED\n";
    const std::vector<Row> rows = {
        {"no credentials: everything open, login words change nothing",
         {},
         {{"LIST UPS", "", true},
          {"USERNAME x", "OK\n"},
          {"PASSWORD", "OK\n"},
          {"GET VAR a b", "", true}}},
        {"reads denied before their arguments are checked",
         both,
         {{"VER", kVer},
          {"LIST", denied},
          {"GET", denied},
          {"LISTVARS", denied},
          {"REQ a@b@c", denied},
          {"STARTTLS", "ERR FEATURE-NOT-SUPPORTED\n"},
          {"NETVER", "ERR CMD-NOT-SUPPORTED\n"}}},
        {"right pair; a later PASSWORD drops the login until the name again",
         both,
         {{"USERNAME monuser", "OK\n"},
          {"PASSWORD s3cret", "OK\n", false, E::authenticated},
          {"LIST UPS", "", true},
          {"PASSWORD s3cret", "OK\n"},
          {"LIST UPS", denied},
          {"USERNAME monuser", "OK\n"},
          {"VER", kVer},
          {"PASSWORD s3cret", "OK\n", false, E::authenticated},
          {"LIST UPS", "", true}}},
        {"wrong or missing name",
         both,
         {{"USERNAME MONUSER", "OK\n", false, E::username_rejected},
          {"PASSWORD s3cret", "OK\n"},
          {"LIST UPS", denied},
          {"USERNAME monuser", "OK\n"},
          {"USERNAME", "OK\n", false, E::username_rejected},
          {"PASSWORD s3cret", "OK\n"},
          {"LIST UPS", denied}}},
        {"wrong or missing password",
         both,
         {{"USERNAME monuser", "OK\n"},
          {"PASSWORD s3cre", "OK\n", false, E::password_rejected},
          {"LIST UPS", denied},
          {"USERNAME monuser", "OK\n"},
          {"PASSWORD", "OK\n", false, E::password_rejected},
          {"LIST UPS", denied}}},
        {"password before name",
         both,
         {{"PASSWORD s3cret", "OK\n"}, {"USERNAME monuser", "OK\n"}, {"LIST UPS", denied}}},
        {"only a username configured: nobody gets in",
         {"monuser", std::nullopt},
         {{"USERNAME monuser", "OK\n"}, {"PASSWORD s3cret", "OK\n"}, {"LIST UPS", denied}}},
        {"only a password configured: nobody gets in",
         {std::nullopt, "s3cret"},
         {{"USERNAME monuser", "OK\n"}, {"PASSWORD s3cret", "OK\n"}, {"LIST UPS", denied}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        CommandTable commands(row.credentials);
        for (const auto& s : row.steps) {
            SCOPED_TRACE(s.line);
            ProtocolError error{};
            const auto request = parse_request(s.line, error);
            ASSERT_TRUE(request);
            std::string out;
            const Outcome outcome = commands.handle(request->words, out);
            EXPECT_EQ(out, s.reply);
            EXPECT_EQ(outcome.query.lookup != Lookup::none, s.lookup);
            EXPECT_EQ(outcome.auth, s.event);
        }
    }
}

TEST(Commands, Table) {
    struct Row {
        const char* line;
        std::string reply;
        Lookup lookup = Lookup::none;
        std::string_view ups = {}, var = {};
        bool close = false;
    } rows[] = {
        {"VER", kVer},
        {"ver", "ERR CMD-NOT-SUPPORTED\n"},
        {"LOGOUT", "OK Goodbye\n", Lookup::none, {}, {}, true},
        {"LIST", "ERR INVALID-ARGUMENT\n"},
        {"LIST UPS extra", "", Lookup::ups_list},
        {"LIST ups", "ERR CMD-NOT-SUPPORTED\n"},
        {"LIST CLIENT ups1", "ERR CMD-NOT-SUPPORTED\n"},
        {"LIST VAR", "ERR INVALID-ARGUMENT\n"},
        {"LIST VAR ups1", "", Lookup::variables, "ups1"},
        {"LISTVARS", "ERR INVALID-ARGUMENT\n"},
        {"LISTVARS ups1", "", Lookup::variables, "ups1"},
        {"GET VAR ups1", "ERR INVALID-ARGUMENT\n"},
        {"GET DESC ups1 battery.charge", "ERR INVALID-ARGUMENT\n"},
        {"GET VAR ups1 battery.charge extra", "", Lookup::variable, "ups1", "battery.charge"},
        {"REQ", "ERR INVALID-ARGUMENT\n"},
        {"REQ battery.charge", "ERR INVALID-ARGUMENT\n"},
        {"REQ battery.charge@ups1", "", Lookup::variable, "ups1", "battery.charge"},
        {"REQ battery.charge@ups1@x", "ERR INVALID-ARGUMENT\n"},
        {"REQ @ups1", "", Lookup::variable, "ups1", ""},
        {"SET VAR ups1 x 1", "ERR CMD-NOT-SUPPORTED\n"},
    };
    CommandTable commands({});
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ProtocolError error{};
        const auto request = parse_request(r.line, error);
        ASSERT_TRUE(request);
        std::string out;
        const Outcome outcome = commands.handle(request->words, out);
        EXPECT_EQ(out, r.reply);
        EXPECT_EQ(outcome.query.lookup, r.lookup);
        EXPECT_EQ(outcome.query.ups, r.ups);
        EXPECT_EQ(outcome.query.var, r.var);
        EXPECT_EQ(outcome.close, r.close);
    }
}

TEST(Replies, QuotingListsAndErrors) {
    std::string out;
    append_quoted_value(out, "a\"b\\c#d\re\nf");
    EXPECT_EQ(out, "a\\\"b\\\\c\\#d e f");

    out.clear();
    format_ups_list(
        out, {{.name = "v1", .tag = "t"}, {.name = "v2", .tag = "t", .description = "My \"UPS\""}},
        {"d1", "v2", "d2"});
    EXPECT_EQ(out,
              "BEGIN LIST UPS\nUPS v1 \"Virtual UPS\"\nUPS v2 \"My \\\"UPS\\\"\"\n"
              "UPS d1 \"Real Device\"\nUPS d2 \"Real Device\"\nEND LIST UPS\n");

    const VariableTexts vars{{"b", "2"}, {"Z", "z"}, {"a", "x\"y"}};
    out.clear();
    format_variables(out, "u", &vars);
    EXPECT_EQ(
        out,
        "BEGIN LIST VAR u\nVAR u Z \"z\"\nVAR u a \"x\\\"y\"\nVAR u b \"2\"\nEND LIST VAR u\n");
    out.clear();
    format_variables(out, "u", nullptr);
    EXPECT_EQ(out, "ERR UNKNOWN-UPS\n");
    out.clear();
    format_variable(out, "u", "a", &vars);
    format_variable(out, "u", "A", &vars);
    format_variable(out, "u", "a", nullptr);
    EXPECT_EQ(out, "VAR u a \"x\\\"y\"\nERR VAR-NOT-SUPPORTED\nERR UNKNOWN-UPS\n");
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
    };
    for (const auto& r : rows) {
        ProtocolError error{};
        const auto request = parse_request(r.raw, error);
        ASSERT_TRUE(request) << r.raw;
        EXPECT_EQ(loggable_request(*request), r.logged);
    }
}
