// The HTTP query parsers and the decoding under them. Properties: decoded
// and lossy-converted text is always valid UTF-8, valid UTF-8 passes
// through unchanged, and a parse error is the 400 body the routes promise.
#include "http/query.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common.hpp"
#include "util/text.hpp"

using vh::fuzz::require;

namespace {
void check_text(const std::optional<std::string>& field) {
    if (field) require(vh::is_valid_utf8(*field), "query field is valid UTF-8");
}
void check_error(const vh::Error& e) {
    require(e.message.starts_with("Failed to deserialize query string: "),
            "query error begins with the 400 prefix");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    if (auto h = vh::http::parse_health_params(in)) {
        check_text(h->vs);
        check_text(h->tag);
        check_text(h->name);
        check_text(h->require);
    } else {
        check_error(h.error());
    }
    if (auto r = vh::http::parse_refresh_params(in); !r) check_error(r.error());

    for (auto plus : {vh::http::PlusSign::literal, vh::http::PlusSign::space}) {
        const std::string decoded = vh::http::percent_decode(in, plus);
        require(decoded.size() <= in.size(), "decoding never grows the text");
        const std::string lossy = vh::http::utf8_lossy(decoded);
        require(vh::is_valid_utf8(lossy), "utf8_lossy output is valid UTF-8");
        if (vh::is_valid_utf8(decoded)) require(lossy == decoded, "valid UTF-8 is unchanged");
    }
    const std::string lossy = vh::http::utf8_lossy(std::string(in));
    require(vh::is_valid_utf8(lossy), "utf8_lossy output is valid UTF-8");
    if (vh::is_valid_utf8(in)) require(lossy == in, "valid UTF-8 is unchanged");
    return 0;
}
