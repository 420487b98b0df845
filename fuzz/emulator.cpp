// The emulator's protocol codec: the fuzz bytes are everything a client sends
// on one connection, read once whole and once in pieces of a size that
// varies with the input. They go
// through the connection's codec (framing, parsing, the command table with
// its login), and lookups are answered from fixed variable tables (a virtual
// UPS as the health evaluation aggregates it), as the connection coroutine
// does. The
// replies must not depend on how the stream was split into reads, every
// reply line must end with a line feed and have one of the reply forms, and
// no value may break a reply line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "emulator/protocol.hpp"
#include "state/health.hpp"

using vh::fuzz::require;
namespace em = vh::emulator;

namespace {

// Holds everything a run needs as constant data: run() is const and builds its codec and registry
// itself, so two runs over the same bytes start from the same state and their transcripts can be
// compared.
struct Fixture {
    std::vector<vh::VirtualUpsConfig> virtual_ups;
    std::vector<std::string_view> devices{"ups1", "ups2", "rack"};
    std::map<std::string, vh::UpsVariables, std::less<>> variables;
    em::Credentials credentials{"monuser", "secret"};

    Fixture() {
        // The quotes and line feed in the description are deliberate: copied raw into a UPS
        // listing they would split the reply line, which check_reply_lines would then reject.
        virtual_ups = {{.name = "rack", .tag = "rack", .description = "Rack \"A\"\n#1"},
                       {.name = "strict", .tag = "rack", .strict = true}};
        // The device.mfr value carries quotes, a CR LF pair and a final backslash, so a formatter
        // that left them unescaped would produce a broken reply line.
        variables["ups1"] = {{"battery.charge", "100"},
                             {"battery.runtime", "1800"},
                             {"ups.status", "OL"},
                             {"device.mfr", "Acme \"Power\" #1\r\nx\\"}};
        variables["ups2"] = {{"battery.charge", "40"},
                             {"battery.runtime", "300"},
                             {"ups.status", "OB LB"},
                             {"input.voltage", "0.0"}};
        // Names and readings are parallel lists, so both must keep the same order.
        const std::vector<std::string> names{"ups1", "ups2"};
        const std::vector<std::shared_ptr<const vh::UpsVariables>> readings{
            std::make_shared<const vh::UpsVariables>(variables["ups1"]),
            std::make_shared<const vh::UpsVariables>(variables["ups2"])};
        for (const auto& [name, strict] : {std::pair{"rack", false}, std::pair{"strict", true}}) {
            auto report = vh::evaluate_health(names, readings, false, strict);
            vh::UpsVariables texts;
            for (const auto& [key, value] : report.aggregate_metrics.merged())
                texts[key] = vh::metric_text(value);
            // Stored under the virtual UPS's own name, so that variable lookups find "rack" and
            // "strict" in the same map as the plain devices.
            variables[name] = std::move(texts);
        }
    }

    // The replies to `input` read `piece` bytes at a time, up to LOGOUT or
    // the end of the stream; no input ends the connection otherwise.
    std::string run(std::string_view input, std::size_t piece) const {
        using Kind = em::ServerCodec::Event::Kind;
        em::ServerCodec codec(credentials);
        // Local to the call: if it outlived the run, logins from the first pass could change the
        // replies of the second.
        em::UpsmonRegistry registry;  // logins and FSD latches of this run
        std::string transcript;
        std::size_t fed = 0;
        std::string_view bytes;
        auto in = em::ServerCodec::Input::more;
        for (;;) {
            // The exchange hands over each piece exactly once. The following calls pass no bytes
            // and draw out the events still due from earlier input, until the codec asks for more.
            const auto event = codec.feed(std::exchange(bytes, {}), in);
            if (event.request) {
                require(event.request->line.size() <= em::kMaxRequestLine,
                        "request lines are bounded");
                require(event.request->line.find('\n') == std::string_view::npos,
                        "a request line holds no line feed");
                // The cast matters where char is signed: a byte such as 0xC3 would otherwise be
                // negative and be counted as a control byte.
                for (const std::string_view word : event.request->words)
                    require(
                        std::none_of(word.begin(), word.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                        "no control byte reaches a word");
                (void)em::loggable_request(*event.request);
            }
            switch (event.kind) {
                case Kind::need_more: {
                    // Once the end has been signalled the codec has to finish with a close. Asking
                    // for more again would keep this loop going forever, so it is reported
                    // instead.
                    require(in == em::ServerCodec::Input::more, "no request after the end");
                    require(fed <= input.size(), "the codec never asks past the end");
                    // The end is signalled in a call of its own, with no bytes, after the last
                    // piece has been fed. An empty input gets here on its first request for more.
                    if (fed == input.size()) {
                        in = em::ServerCodec::Input::end;
                        break;
                    }
                    const std::size_t n = std::min(piece, input.size() - fed);
                    bytes = input.substr(fed, n);
                    fed += n;
                    // Done between reads, after the codec has used up what it had; the pending
                    // bytes are a view into the input, not into the codec's memory.
                    codec.shrink(512);
                    break;
                }
                // The only way out of the loop. Input after a LOGOUT is therefore never fed.
                case Kind::close:
                    transcript += event.reply;
                    return transcript;
                // No TLS is set up here: the reply is recorded and the rest of the stream goes on
                // through the same codec as plain text.
                case Kind::start_tls:
                    transcript += event.reply;
                    break;
                case Kind::reply:
                    require(event.reply.empty() || event.reply.back() == '\n',
                            "every reply is whole");
                    transcript += event.reply;
                    break;
                case Kind::lookup: {
                    require(event.reply.empty(), "a lookup's reply comes from the lookup");
                    std::string out;
                    const em::Query& q = event.query;
                    const auto entry = std::find_if(
                        virtual_ups.begin(), virtual_ups.end(),
                        [&](const vh::VirtualUpsConfig& v) { return v.name == q.ups; });
                    // Also true for command and handshake, so those branches have to be tested
                    // before the asks_server one below.
                    const bool asks_server = q.lookup != em::Lookup::ups_list &&
                                             q.lookup != em::Lookup::variable &&
                                             q.lookup != em::Lookup::variables;
                    if (q.lookup == em::Lookup::ups_list) {
                        em::format_ups_list(out, virtual_ups, devices);
                    } else if (q.lookup == em::Lookup::command) {
                        const std::string line = em::upstream_command(q, "up");
                        require(line.find('\n') == std::string::npos, "one command line");
                        out += "OK\n";
                    } else if (q.lookup == em::Lookup::handshake) {
                        codec.complete_handshake(q, variables.count(q.ups) > 0, registry, out,
                                                 vh::Clock::now());
                    } else if (asks_server) {
                        // A virtual UPS falls through to the passed reply too when
                        // append_virtual_reply returns false.
                        if (entry == virtual_ups.end() ||
                            !em::append_virtual_reply(out, q, *entry)) {
                            // A server's reply, given back under the client's name.
                            const std::string line = em::upstream_request(q, "up");
                            require(line.find('\n') == std::string::npos, "one request line");
                            em::append_passed_reply(
                                out, {"BEGIN LIST RW up", "RW up x \"1\"", "END LIST RW up"},
                                q.ups);
                        }
                    } else {
                        // An unknown UPS reaches the formatters as a null pointer, and they must
                        // still write a whole reply line for it, as the check after this chain
                        // demands.
                        auto it = variables.find(q.ups);
                        const vh::UpsVariables* vars =
                            it == variables.end() ? nullptr : &it->second;
                        if (q.lookup == em::Lookup::variable)
                            em::format_variable(out, q.ups, q.var, vars);
                        else
                            em::format_variables(out, q.ups, vars);
                    }
                    require(!out.empty() && out.back() == '\n', "every lookup gets a whole reply");
                    transcript += out;
                    break;
                }
            }
        }
    }
};

// substr clamps to the length of s, so a line shorter than the prefix compares unequal rather than
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

void check_reply_lines(std::string_view transcript) {
    while (!transcript.empty()) {
        const auto lf = transcript.find('\n');
        require(lf != std::string_view::npos, "the replies end with a line feed");
        const std::string_view line = transcript.substr(0, lf);
        transcript.remove_prefix(lf + 1);
        require(line.find('\r') == std::string_view::npos, "no carriage return inside a reply");
        static constexpr std::string_view kForms[] = {
            "ERR ",  "VAR ",  "UPS ",     "BEGIN LIST ", "END LIST ",
            "TYPE ", "DESC ", "CMDDESC ", "UPSDESC ",    "RW ",
            "CMD ",  "ENUM ", "RANGE ",   "CLIENT ",     "Commands: "};
        // The fixed replies must match the whole line, while the other forms are matched by
        // prefix: "OK" passes but "OK x" does not.
        require(line == "OK" || line == "OK Goodbye" || line == "1.3" ||
                    line == em::kEmulatorVersionReply ||
                    std::any_of(std::begin(kForms), std::end(kForms),
                                [&](std::string_view f) { return starts_with(line, f); }),
                "every reply line has a known form");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs before the first input, so the fixture, built on first use, is also constructed with
    // logging silenced.
    vh::fuzz::silence_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture* f = new Fixture;  // lives for the whole run
    // Ranges from 1 to 61 and is never 0, which would stop run() from advancing. An input of 100
    // bytes gives 1 + 39 = 40, so it is read as 40, 40 and 20 bytes.
    const std::size_t piece = 1 + size % 61;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // One more than the size keeps the piece above zero for an empty input and still takes
    // everything in a single read.
    const std::string whole = f->run(input, input.size() + 1);
    const std::string split = f->run(input, piece);
    require(whole == split, "the replies do not depend on how the input was split");
    // Checking one transcript is enough, since the two were just found equal.
    check_reply_lines(whole);
    return 0;
}
