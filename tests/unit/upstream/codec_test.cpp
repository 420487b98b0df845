// The client codec without sockets: every reply is fed whole, then split at
// every byte, then a byte at a time, and must read the same each way.
#include "upstream/codec.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace vh;
using namespace vh::upstream;

namespace {

using Start = std::function<std::string(ClientCodec&)>;

// Feeds the reply in the given pieces, then the end of stream; returns the
// first step that is not need_more.
Step feed_pieces(const Start& start, const std::vector<std::string>& pieces) {
    ClientCodec codec;
    (void)start(codec);
    for (const auto& p : pieces) {
        codec.feed(p);
        Step s = codec.step();
        if (s.status != Status::need_more) return s;
    }
    codec.end_of_stream();
    return codec.step();
}

// Runs the reply whole, cut in two at every byte, and byte by byte; fails
// the test when any of them reads differently from the whole.
Step read_every_way(const Start& start, const std::string& reply) {
    const Step whole = feed_pieces(start, {reply});
    const auto same = [&](const Step& s, const std::string& how) {
        EXPECT_EQ(s.status, whole.status) << how;
        EXPECT_EQ(s.error.message, whole.error.message) << how;
        EXPECT_EQ(s.error.code, whole.error.code) << how;
        EXPECT_EQ(s.reply, whole.reply) << how;
    };
    for (std::size_t cut = 1; cut < reply.size(); ++cut)
        same(feed_pieces(start, {reply.substr(0, cut), reply.substr(cut)}),
             "cut at " + std::to_string(cut));
    std::vector<std::string> bytes;
    for (char c : reply) bytes.emplace_back(1, c);
    same(feed_pieces(start, bytes), "byte by byte");
    return whole;
}

const Start kListUps = [](ClientCodec& c) { return c.list_ups(); };
const Start kListVar = [](ClientCodec& c) { return c.list_var("u"); };
const Start kUsername = [](ClientCodec& c) { return c.username("mon"); };
const Start kPassword = [](ClientCodec& c) { return c.password("secret"); };
const Start kStartTls = [](ClientCodec& c) { return c.starttls(); };

}  // namespace

TEST(ClientCodec, RequestLines) {
    ClientCodec c;
    EXPECT_EQ(c.starttls(), "STARTTLS\n");
    EXPECT_EQ(c.username("mon"), "USERNAME mon\n");
    EXPECT_EQ(c.password("p w"), "PASSWORD p w\n");
    EXPECT_EQ(c.list_ups(), "LIST UPS\n");
    EXPECT_EQ(c.list_var("ups1"), "LIST VAR ups1\n");
    // A name upsd would split, or read a quote or comment in, goes quoted.
    EXPECT_EQ(c.list_var("rack 2"), "LIST VAR \"rack 2\"\n");
    EXPECT_EQ(c.list_var("a\"b\\c"), "LIST VAR \"a\\\"b\\\\c\"\n");
    EXPECT_EQ(c.list_var("x#1"), "LIST VAR \"x#1\"\n");
}

TEST(ClientCodec, ListUps) {
    struct Row {
        std::string reply;
        std::vector<std::string> names;
    } rows[] = {
        {"BEGIN LIST UPS\nEND LIST UPS\n", {}},
        {"BEGIN LIST UPS\nUPS ups1 \"Rack unit one\"\nEND LIST UPS\n", {"ups1"}},
        {"BEGIN LIST UPS\nUPS\nUPS a \"x\"\nUPS a \"x\"\n\nnoise\nEND LIST UPS trailing\n",
         {"a", "a"}},
        {"BEGIN LIST UPS\r\nUPS  b\t\"d\"\r\nEND LIST UPS\r\n", {"b"}},
        // The last line may come without its line feed before the end of stream.
        {"BEGIN LIST UPS\nUPS c \"d\"\nEND LIST UPS", {"c"}},
        // A name with a space: quoted (the quotes are syntax), or bare as
        // upsd 2.8.0 writes it, up to the quoted description text.
        {"BEGIN LIST UPS\nUPS \"rack 2\" \"Rack two\"\nEND LIST UPS\n", {"rack 2"}},
        {"BEGIN LIST UPS\nUPS rack 2 \"Rack two\"\nEND LIST UPS\n", {"rack 2"}},
        {"BEGIN LIST UPS\nUPS \"q\\\"x\" \"d\"\nUPS \"open\nUPS e\nEND LIST UPS\n", {"q\"x", "e"}},
    };
    for (const auto& row : rows) {
        const Step s = read_every_way(kListUps, row.reply);
        ASSERT_EQ(s.status, Status::done) << row.reply << ": " << s.error.message;
        EXPECT_EQ(std::get<std::vector<std::string>>(s.reply), row.names) << row.reply;
    }
}

TEST(ClientCodec, ListVarValuesAndEscapes) {
    const Step s = read_every_way(kListVar,
                                  "BEGIN LIST VAR u\n"
                                  "VAR u battery.charge \"100\"\n"
                                  "VAR u device.model \"Smart UPS 1500\"\n"
                                  "VAR u empty \"\"\n"
                                  "VAR u three\n"
                                  "VA\n"
                                  "VAR u dup \"1\"\n"
                                  "VAR u dup \"2\"\n"
                                  "VAR u quoted \"Quote \\\"Tester\\\" 3000\"\n"
                                  "VAR u endsq \"ends with \\\"\"\n"
                                  "VAR u back \"C:\\\\path\"\n"
                                  "VAR u utf8 \"Ladestand \xc3\xbc\"\n"
                                  "END LIST VAR u\n");
    ASSERT_EQ(s.status, Status::done) << s.error.message;
    const UpsVariables want = {
        {"battery.charge", "100"},
        {"device.model", "Smart UPS 1500"},
        {"empty", ""},
        {"dup", "2"},
        {"quoted", "Quote \"Tester\" 3000"},
        {"endsq", "ends with \""},
        {"back", "C:\\path"},
        {"utf8", "Ladestand \xc3\xbc"},
    };
    EXPECT_EQ(std::get<UpsVariables>(s.reply), want);
}

TEST(ClientCodec, ListVarOfANameWithASpace) {
    const Start start = [](ClientCodec& c) { return c.list_var("rack 2"); };
    const UpsVariables want = {{"battery.charge", "87"}, {"ups.status", "OB DISCHRG"}};
    for (const std::string name : {"\"rack 2\"", "rack 2"}) {
        const Step s = read_every_way(
            start, "BEGIN LIST VAR " + name + "\nVAR " + name + " battery.charge \"87\"\nVAR " +
                       name + " ups.status \"OB DISCHRG\"\nEND LIST VAR " + name + "\n");
        ASSERT_EQ(s.status, Status::done) << name << ": " << s.error.message;
        EXPECT_EQ(std::get<UpsVariables>(s.reply), want) << name;
    }
}

TEST(ClientCodec, Failures) {
    struct Row {
        Start start;
        std::string reply;
        Errc code;
        std::string message;
    } rows[] = {
        {kListVar, "ERR UNKNOWN-UPS\n", Errc::server_error, "NUT Error: ERR UNKNOWN-UPS"},
        {kListVar, "garbage\n", Errc::unexpected_reply, "Unexpected response to LIST VAR: garbage"},
        // A relayed text stays a relayed text, whatever it says.
        {kListVar, "ERR not found\n", Errc::server_error, "NUT Error: ERR not found"},
        {kListVar, "", Errc::unexpected_reply, "Unexpected response to LIST VAR: "},
        {kListUps, "ERR ACCESS-DENIED\n", Errc::unexpected_reply,
         "Unexpected response to LIST UPS: ERR ACCESS-DENIED"},
        {kListUps, "", Errc::unexpected_reply, "Unexpected response to LIST UPS: "},
        // Cut off inside the list, or inside its last line: the end of the
        // stream ends the exchange.
        {kListVar, "BEGIN LIST VAR u\nVAR u a \"1\"\n", Errc::unexpected_reply,
         "Unexpected response to LIST VAR: end of stream before END LIST VAR"},
        {kListVar, "BEGIN LIST VAR u\nVAR u a \"1", Errc::unexpected_reply,
         "Unexpected response to LIST VAR: end of stream before END LIST VAR"},
        {kListUps, "BEGIN LIST UPS\nUPS a \"x\"", Errc::unexpected_reply,
         "Unexpected response to LIST UPS: end of stream before END LIST UPS"},
        {kListVar, "BEGIN LIST VAR u\nVAR u a \"\xff\xfe\"\nEND LIST VAR u\n", Errc::invalid_utf8,
         "stream did not contain valid UTF-8"},
        {kUsername, "ERR ACCESS-DENIED\n", Errc::login_rejected,
         "Failed to set username: ERR ACCESS-DENIED"},
        {kUsername, "", Errc::login_rejected, "Failed to set username: "},
        {kPassword, "ERR INVALID-PASSWORD\n", Errc::login_rejected,
         "Failed to set password: ERR INVALID-PASSWORD"},
        // A server without certificates refuses STARTTLS; only the exact
        // acknowledgement starts the handshake.
        {kStartTls, "ERR FEATURE-NOT-CONFIGURED\n", Errc::server_error,
         "NUT Error: ERR FEATURE-NOT-CONFIGURED"},
        {kStartTls, "OK\n", Errc::unexpected_reply, "Unexpected response to STARTTLS: OK"},
        {kStartTls, "", Errc::unexpected_reply, "Unexpected response to STARTTLS: "},
    };
    for (const auto& row : rows) {
        const Step s = read_every_way(row.start, row.reply);
        ASSERT_EQ(s.status, Status::failed) << row.reply;
        EXPECT_EQ(s.error.code, row.code) << row.reply;
        EXPECT_EQ(s.error.message, row.message) << row.reply;
    }
}

TEST(ClientCodec, LoginReplies) {
    for (const char* reply : {"OK\n", "OK more text\n", "OK"}) {
        EXPECT_EQ(read_every_way(kUsername, reply).status, Status::done) << reply;
        EXPECT_EQ(read_every_way(kPassword, reply).status, Status::done) << reply;
    }
    EXPECT_EQ(read_every_way(kStartTls, "OK STARTTLS\n").status, Status::done);
}

// Bytes that follow OK STARTTLS before the handshake are not the server's
// word: the session refuses them, and the codec says they are there.
TEST(ClientCodec, BytesAfterStartTlsAreSeen) {
    for (const auto& [reply, unread] :
         {std::pair{"OK STARTTLS\n", false},
          std::pair{"OK STARTTLS\nBEGIN LIST UPS\nEND LIST UPS\n", true}}) {
        ClientCodec c;
        (void)c.starttls();
        c.feed(reply);
        ASSERT_EQ(c.step().status, Status::done) << reply;
        EXPECT_EQ(c.has_unread(), unread) << reply;
    }
}

// A request passed on for a client of the emulator: its reply comes back as
// the server sent it, one line or a whole LIST block, ERR included.
TEST(ClientCodec, PassedOnRepliesComeBackWhole) {
    const Start pass = [](ClientCodec& c) { return c.pass_on("GET TYPE \"u\" \"x\""); };
    {
        ClientCodec c;
        EXPECT_EQ(c.pass_on("LIST CMD \"u\""), "LIST CMD \"u\"\n");
    }
    struct Row {
        std::string reply;
        std::vector<std::string> lines;  // empty: the exchange fails
    } rows[] = {
        {"TYPE u x RW NUMBER\n", {"TYPE u x RW NUMBER"}},
        {"ERR VAR-NOT-SUPPORTED\r\n", {"ERR VAR-NOT-SUPPORTED"}},
        {"BEGIN LIST CMD u\nCMD u load.off\nCMD u beeper.off\nEND LIST CMD u\nVER\n",
         {"BEGIN LIST CMD u", "CMD u load.off", "CMD u beeper.off", "END LIST CMD u"}},
        {"BEGIN LIST RW u\nEND LIST RW u\n", {"BEGIN LIST RW u", "END LIST RW u"}},
        {"BEGIN LIST RW u\nRW u a \"1\"\n", {}},  // the stream ends inside the list
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.reply);
        const Step s = read_every_way(pass, r.reply);
        if (r.lines.empty()) {
            EXPECT_EQ(s.status, Status::failed);
        } else {
            ASSERT_EQ(s.status, Status::done);
            EXPECT_EQ(std::get<PassedReply>(s.reply).lines, r.lines);
        }
    }
}

// Requests sent ahead of their replies: each reply is read as the one its
// request expects, in order, whatever the replies' split; an ERR in the
// middle ends only its own exchange.
TEST(ClientCodec, PipelinedRepliesAreReadInRequestOrder) {
    const std::string replies =
        "BEGIN LIST VAR a\nVAR a k \"1\"\nEND LIST VAR a\nERR UNKNOWN-UPS\n"
        "BEGIN LIST UPS\nUPS a \"x\"\nEND LIST UPS\n";
    for (std::size_t cut = 0; cut <= replies.size(); ++cut) {
        ClientCodec c;
        (void)c.list_var("a");
        (void)c.list_var("b");
        (void)c.list_ups();
        ASSERT_EQ(c.expected(), 3u);
        c.feed(replies.substr(0, cut));
        std::vector<Step> steps;
        const auto read_replies = [&] {
            for (Step s = c.step(); s.status != Status::need_more && steps.size() < 3; s = c.step())
                steps.push_back(std::move(s));
        };
        read_replies();
        c.feed(replies.substr(cut));
        read_replies();
        ASSERT_EQ(steps.size(), 3u) << "cut at " << cut;
        EXPECT_EQ(std::get<UpsVariables>(steps[0].reply), (UpsVariables{{"k", "1"}}));
        EXPECT_EQ(steps[1].error.code, Errc::server_error);
        EXPECT_EQ(std::get<std::vector<std::string>>(steps[2].reply),
                  std::vector<std::string>{"a"});
        EXPECT_EQ(c.expected(), 0u);
        EXPECT_EQ(c.step().error.message, "No exchange in progress");
    }
}

// A connection that failed mid-list leaves nothing expected behind: the
// half-read reply and those still due are forgotten together.
TEST(ClientCodec, AbandonForgetsEveryExpectedReply) {
    ClientCodec c;
    (void)c.list_var("a");
    (void)c.list_var("b");
    c.feed("BEGIN LIST VAR a\nVAR a k \"1\"\n");
    EXPECT_EQ(c.step().status, Status::need_more);
    EXPECT_FALSE(c.awaiting_first_line());
    c.abandon();
    EXPECT_EQ(c.expected(), 0u);
    EXPECT_TRUE(c.awaiting_first_line());
}

// Bytes after a reply belong to the next exchange; a leftover from an
// abandoned exchange is what the next one reads first.
TEST(ClientCodec, BytesAfterAReplyWaitForTheNextExchange) {
    ClientCodec c;
    (void)c.list_ups();
    c.feed("BEGIN LIST UPS\nUPS a \"x\"\nEND LIST UPS\nBEGIN LIST VAR a\nVAR a k \"v\"\nEND LI");
    Step s = c.step();
    ASSERT_EQ(s.status, Status::done);
    EXPECT_EQ(std::get<std::vector<std::string>>(s.reply), std::vector<std::string>{"a"});
    (void)c.list_var("a");
    EXPECT_EQ(c.step().status, Status::need_more);
    c.feed("ST VAR a\nVAR stray\n");
    s = c.step();
    ASSERT_EQ(s.status, Status::done);
    EXPECT_EQ(std::get<UpsVariables>(s.reply), (UpsVariables{{"k", "v"}}));
    (void)c.list_var("a");
    s = c.step();
    ASSERT_EQ(s.status, Status::failed);
    EXPECT_EQ(s.error.message, "Unexpected response to LIST VAR: VAR stray");
}

TEST(ClientCodec, EndlessLineFailsInsteadOfGrowing) {
    ClientCodec c;
    (void)c.list_var("u");
    c.feed("BEGIN LIST VAR u\n");
    Step s;
    for (std::size_t fed = 0; fed <= kMaxReplyLine + 8192 && s.status == Status::need_more;
         fed += 8192) {
        c.feed(std::string(8192, 'x'));
        s = c.step();
    }
    ASSERT_EQ(s.status, Status::failed);
    EXPECT_EQ(s.error.code, Errc::line_too_long);
    EXPECT_EQ(s.error.message, "Reply line from NUT server exceeds 65536 bytes");
}

TEST(NutEscape, RoundTrip) {
    for (std::string v : {"plain", "a \"quoted\" word", "back\\slash", "\"", "\\", ""}) {
        EXPECT_EQ(nut_unescape("\"" + nut_escape(v) + "\""), v);
    }
    EXPECT_EQ(nut_unescape("bare"), "bare");
    EXPECT_EQ(nut_unescape("\"unterminated"), "unterminated");
}
