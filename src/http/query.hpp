#pragma once
// Query strings and path segments: form-data decoding and the typed query
// records of the API routes.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace vh::http {

// What a '+' stands for: itself in a path segment, a space in form data.
enum class PlusSign { literal, space };

// Decodes %XX escapes (an escape that is not two hex digits stays as it is).
// The result may hold any bytes.
std::string percent_decode(std::string_view s, PlusSign plus);

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string s);

// Query record of "/api/ups/{name}".
struct RefreshParams {
    std::optional<bool> refresh;
};

// Query record of "/api/health".
struct HealthParams {
    std::optional<std::string> vs;
    std::optional<std::string> tag;
    std::optional<std::string> name;
    std::optional<bool> refresh;
    std::optional<std::string> require;
};

// Both parsers refuse a boolean other than exactly "true"/"false" and a known
// key given twice; unknown keys are ignored. The error message is the whole
// 400 body, beginning "Failed to deserialize query string: ".
Result<RefreshParams> parse_refresh_params(std::string_view query);
Result<HealthParams> parse_health_params(std::string_view query);

}  // namespace vh::http
