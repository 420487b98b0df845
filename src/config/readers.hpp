#pragma once
// Readers of the six configuration file formats. Each turns a document into a
// ConfigValue tree (normally a table) or an error whose message names
// `origin` (the file) and, where the reader knows it, the line and column.
// No reader throws, and every reader refuses nesting deeper than kMaxNesting.
//
// How the formats map onto the tree:
// - TOML: tables, arrays, strings, integers, floats, booleans; dates and
//   times become their TOML text.
// - JSON: objects, arrays, strings, numbers, booleans; null is Null.
// - YAML: mappings and sequences; every scalar is text (a plain YAML scalar
//   carries no type, so "8080" and "true" are converted by the field that
//   reads them, as environment values are); plain null, ~ and empty are Null.
// - INI: [section] headers are tables (a dotted header [a.b] nests), keys
//   before the first header belong to the top level, `key = value` lines
//   give text values; `;` and `#` start comments (whole lines, or after
//   white space in an unquoted value); values may be quoted with " or '.
// - RON: structs and maps are tables, lists and tuples are lists, Some(x) is
//   x, None is Null, `()` and `Name()` are empty tables, a bare identifier
//   (an enum variant) is its name as text, a named one-element tuple
//   `Name(x)` is x.
// - JSON5: objects, arrays, strings, numbers (hex, Infinity, NaN included),
//   booleans, null.
#include <string>
#include <string_view>

#include "config/config_value.hpp"
#include "util/result.hpp"

namespace vh::config {

Result<ConfigValue> parse_toml(std::string_view text, const std::string& origin);
Result<ConfigValue> parse_json(std::string_view text, const std::string& origin);
Result<ConfigValue> parse_yaml(std::string_view text, const std::string& origin);
Result<ConfigValue> parse_ini(std::string_view text, const std::string& origin);
Result<ConfigValue> parse_ron(std::string_view text, const std::string& origin);
Result<ConfigValue> parse_json5(std::string_view text, const std::string& origin);

}  // namespace vh::config
