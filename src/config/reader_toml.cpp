// TOML through toml++ (Debian ships it as a compiled library; the
// TOML_HEADER_ONLY=0 definition comes with its pkg-config target).
#include <toml++/toml.h>

#include <sstream>

#include "config/readers.hpp"
#include "config/text_cursor.hpp"

namespace vh::config {
namespace {

struct TooDeep {};

// toml++ builds one table per part of a dotted key and releases them
// recursively, so a key of some tens of thousands of parts overflows the
// stack. Keys and headers sit on one line, so a cap on the dots per line
// (strings included, for simplicity) bounds that depth long before it
// matters; no sensible configuration line comes near it.
constexpr std::size_t kMaxDotsPerLine = 4096;

std::size_t overdotted_line(std::string_view text) {
    std::size_t line = 1, dots = 0;
    for (char c : text) {
        if (c == '\n') {
            ++line;
            dots = 0;
        } else if (c == '.' && ++dots > kMaxDotsPerLine) {
            return line;
        }
    }
    return 0;
}

template <class T>
std::string as_toml_text(const T& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

ConfigValue convert(const toml::node& node, int depth) {
    if (depth > kMaxNesting) throw TooDeep{};
    switch (node.type()) {
        case toml::node_type::table: {
            ConfigValue::Table t;
            for (const auto& [key, child] : *node.as_table())
                t.insert_or_assign(std::string(key.str()), convert(child, depth + 1));
            return ConfigValue::table(std::move(t));
        }
        case toml::node_type::array: {
            ConfigValue::List l;
            for (const auto& child : *node.as_array()) l.push_back(convert(child, depth + 1));
            return ConfigValue::list(std::move(l));
        }
        case toml::node_type::string:
            return ConfigValue::text(node.as_string()->get());
        case toml::node_type::integer:
            return ConfigValue::integer(node.as_integer()->get());
        case toml::node_type::floating_point:
            return ConfigValue::floating(node.as_floating_point()->get());
        case toml::node_type::boolean:
            return ConfigValue::boolean(node.as_boolean()->get());
        case toml::node_type::date:
            return ConfigValue::text(as_toml_text(node.as_date()->get()));
        case toml::node_type::time:
            return ConfigValue::text(as_toml_text(node.as_time()->get()));
        case toml::node_type::date_time:
            return ConfigValue::text(as_toml_text(node.as_date_time()->get()));
        case toml::node_type::none:
            break;
    }
    return ConfigValue::null();
}

}  // namespace

Result<ConfigValue> parse_toml(std::string_view text, const std::string& origin) {
    if (std::size_t line = overdotted_line(text))
        return make_error(
            parse_error_message(origin, line, 1,
                                "more than " + std::to_string(kMaxDotsPerLine) +
                                    " dots on one line; keys may not nest that deeply"));
    try {
        toml::table root = toml::parse(text, origin);
        return convert(root, 0);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        if (where.line > 0)
            return make_error(
                parse_error_message(origin, where.line, where.column, e.description()));
        return make_error(parse_error_message(origin, e.description()));
    } catch (const TooDeep&) {
        return make_error(parse_error_message(origin, "tables and arrays nest deeper than " +
                                                          std::to_string(kMaxNesting) + " levels"));
    } catch (const std::exception& e) {
        return make_error(parse_error_message(origin, e.what()));
    }
}

}  // namespace vh::config
