// The NUT client codec on its own: the fuzz bytes are everything a server
// sends on one connection. The codec reads a LIST VAR reply and then, where
// the state layer would keep the connection, LIST UPS and GET VAR from what
// is left. Each input is read twice, once in a single piece and once split
// at varying points, and both readings must agree; the stream then ends, so
// every exchange must finish (a codec that still asks for more after the end
// of stream would make the session wait for its time limit).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "upstream/codec.hpp"

using vh::fuzz::require;
using namespace vh::upstream;

namespace {

// Runs one exchange: feeds `input` from `pos` in pieces of `piece` bytes
// (0: all at once) until the codec is done, then the end of stream.
Step run(ClientCodec& codec, std::string_view input, std::size_t& pos, std::size_t piece) {
    for (;;) {
        Step s = codec.step();
        if (s.status != Status::need_more) return s;
        if (pos == input.size()) {
            require(!codec.at_end_of_stream(), "an exchange finishes at the end of stream");
            codec.end_of_stream();
            continue;
        }
        const std::size_t n = piece == 0 ? input.size() - pos : std::min(piece, input.size() - pos);
        codec.feed(input.substr(pos, n));
        pos += n;
    }
}

std::string summary(const Step& s) {
    std::string out = std::to_string(static_cast<int>(s.status)) + ":";
    if (s.status == Status::failed) return out + s.error.message;
    if (auto* names = std::get_if<std::vector<std::string>>(&s.reply)) {
        for (const auto& n : *names) {
            require(!n.empty(), "listed names are not empty");
            out += n + "\n";
        }
    } else if (auto* vars = std::get_if<vh::UpsVariables>(&s.reply)) {
        out += std::to_string(vars->size());
    }
    return out;
}

std::string session(std::string_view input, std::size_t piece) {
    ClientCodec codec;
    std::size_t pos = 0;
    std::string trace;
    (void)codec.list_var("ups1");
    Step vars = run(codec, input, pos, piece);
    trace += summary(vars) + "|";
    // The state layer keeps a connection only after a complete exchange or
    // an ERR reply; only then do later exchanges read from the same stream.
    if (vars.status == Status::done || vars.error.code == Errc::server_error) {
        (void)codec.list_ups();
        Step names = run(codec, input, pos, piece);
        trace += summary(names) + "|";
        if (names.status == Status::done || names.error.code == Errc::server_error) {
            (void)codec.list_var("ups2");
            trace += summary(run(codec, input, pos, piece));
        }
    }
    return trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The value decoder on its own, with the round trip through the encoder.
    (void)nut_unescape(input);
    const std::string quoted = "\"" + nut_escape(input) + "\"";
    require(nut_unescape(quoted) == input, "unescape(escape(x)) == x");

    const std::string whole = session(input, 0);
    const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 7;
    require(session(input, piece) == whole, "the split of the input does not matter");
    return 0;
}
