#pragma once
// Query strings and path segments: form-data decoding and the typed query
// records of the API routes.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace vh::http {

// What a '+' stands for: itself in a path segment, a space in form data.
enum class PlusSign { literal, space };

// Decodes %XX escapes (an escape that is not two hex digits stays as it is).
// The result may hold any bytes.
std::string percent_decode(std::string_view s, PlusSign plus);

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string s);

// One known key of a query string. `set` takes the decoded value and returns
// why it is refused, or nothing.
struct Field {
    std::string_view key;
    std::function<std::optional<std::string>(std::string&&)> set;
    bool seen = false;
};

// Decodes form data ("a=1&b=2", '+' a space) and hands each known key's value
// to its field, in the order given; unknown keys are ignored, a known key
// given twice is refused. The error message is the whole 400 body, beginning
// "Failed to deserialize query string: ".
Result<void> parse_form(std::string_view query, std::vector<Field>& fields);
// A field that keeps the value as it is.
Field text_field(std::string_view key, std::optional<std::string>& out);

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

// Both parsers refuse a boolean other than exactly "true"/"false" (and what
// parse_form refuses).
Result<RefreshParams> parse_refresh_params(std::string_view query);
Result<HealthParams> parse_health_params(std::string_view query);

}  // namespace vh::http
