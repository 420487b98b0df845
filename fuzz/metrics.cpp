// Number reading and writing, label escaping and the metrics page.
// Properties: a finite number written in either form reads back to the same
// double (bit for bit, so -0 stays -0); NaN and the infinities keep their
// kind; an escaped label unescapes to the original and holds no raw line
// break; every line of the page is one metric line.
#include "http/metrics.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "util/numbers.hpp"

using vh::fuzz::require;

namespace {

// Compares bytes, since == would call -0 equal to 0 and any NaN unequal to itself. NaN has to be
// sorted out before this is called, because its bits may change in a round trip.
bool same_double(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

void check_number(std::string_view text, bool allow_special) {
    // Text that does not parse ends the check without a failure; only accepted numbers have a form
    // to read back.
    const auto v = vh::parse_decimal(text, allow_special);
    if (!v) return;
    const std::string plain = vh::format_plain_number(*v);
    // Special values are allowed here whatever the caller passed, because *v may itself be NaN or
    // infinite.
    const auto back = vh::parse_decimal(plain, true);
    require(back.has_value(), "plain form reads back");
    if (std::isnan(*v)) {
        require(std::isnan(*back), "NaN stays NaN");
        return;
    }
    require(same_double(*v, *back), "plain form reads back to the same double");
    // The infinities stop here, as JSON has no way to write them and the read below refuses
    // special values.
    if (std::isinf(*v)) return;
    require(plain.find_first_of("eE") == std::string::npos, "plain form has no exponent");
    const std::string json = vh::format_json_number(*v);
    const auto json_back = vh::parse_decimal(json, false);
    require(json_back.has_value(), "JSON form reads back");
    require(same_double(*v, *json_back), "JSON form reads back to the same double");
}

void check_label(std::string_view value) {
    // The leading x gives the escaper text to append to; the loop below starts at index 1 to step
    // over it.
    std::string out = "x";
    vh::http::append_label_value(out, value);
    require(out.find('\n') == std::string::npos, "escaped label holds no line feed");
    std::string un;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i] != '\\') {
            require(out[i] != '"', "escaped label holds no bare quote");
            un += out[i];
            continue;
        }
        // Has to come before ++i, which moves on to the second character of the escape. For the
        // value a"b the text is xa\"b, and the loop collects a, then the quote, then b.
        require(i + 1 < out.size(), "escaped label does not end in a lone backslash");
        const char c = out[++i];
        require(c == '\\' || c == '"' || c == 'n', "only \\\\, \\\" and \\n are escapes");
        un += c == 'n' ? '\n' : c;
    }
    require(un == value, "escaped label unescapes to the original");
}

// The index drawn in check_page runs from 0 to 8, so it must change together with the length of
// this list.
const char* const kVariables[] = {"battery.charge", "battery.runtime", "battery.voltage",
                                  "input.voltage",  "output.voltage",  "ups.load",
                                  "ups.realpower",  "ups.status",      "device.mfr"};

void check_page(FuzzedDataProvider& in) {
    std::vector<vh::CachedUnit> units;
    const std::vector<vh::NutServerSettings> servers = {{.host = "nut-a", .port = 3493},
                                                        {.host = "nut\"b\\", .port = 3494}};
    const int n = in.ConsumeIntegralInRange(0, 4);
    for (int d = 0; d < n; ++d) {
        vh::CachedUnit unit;
        unit.name = in.ConsumeRandomLengthString(32);
        const int where = in.ConsumeIntegralInRange(0, 3);  // 2: not in the map, 3: bad index
        // 0 and 1 name the two servers above, 2 leaves unit.server at its default, and 3 stores 7,
        // which is past the end of the list.
        if (where != 2) unit.server = where == 3 ? 7 : static_cast<std::size_t>(where);
        auto vars = std::make_shared<vh::UpsVariables>();
        const int count = in.ConsumeIntegralInRange(0, 9);
        for (int v = 0; v < count; ++v) {
            // A key drawn twice overwrites its earlier value, so the map may end up with fewer
            // than count entries.
            const auto* key = kVariables[in.ConsumeIntegralInRange<std::size_t>(0, 8)];
            (*vars)[key] = in.ConsumeRandomLengthString(40);
        }
        if (in.ConsumeBool()) unit.variables = std::move(vars);
        units.push_back(std::move(unit));
    }
    const std::string page = vh::http::render_metrics(units, servers);
    require(page.empty() || page.back() == '\n', "page ends with a line feed");
    // Relies on the check above: with a final line feed, find always succeeds. Without one, end
    // would be npos, end + 1 would wrap to 0 and the loop would start over for ever.
    for (std::size_t start = 0; start < page.size();) {
        const auto end = page.find('\n', start);
        const std::string_view line(page.data() + start, end - start);
        require(line.starts_with("volthaven_"), "every line is a metric line");
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    // Both settings are tried because the flag decides which texts are accepted at all.
    check_number(whole, true);
    check_number(whole, false);
    check_label(whole);
    FuzzedDataProvider in(data, size);
    check_page(in);
    return 0;
}
