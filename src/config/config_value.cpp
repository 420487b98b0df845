/*
 * Builds the nodes of the configuration tree, stamps them with their origin, lays one tree over
 * another and renders a tree as text. Each factory fills one alternative of the variant, and
 * kind() casts the variant's index, so the order of the alternatives must match the order of Kind.
 * Stamping a whole tree lets its nodes share one origin string, while a table built from several
 * layers gets a string of its own. Merging and null removal change the tree in place and call
 * themselves for nested values.
 */
#include "config/config_value.hpp"

#include <charconv>
#include <cmath>

#include "util/text.hpp"

namespace vh::config {

ConfigValue ConfigValue::boolean(bool b) {
    ConfigValue v;
    v.data_ = b;
    return v;
}

// Stored as the same canonical text that integer_text produces, so integer(-12) equals
// integer_text("-012").
ConfigValue ConfigValue::integer(std::int64_t n) {
    ConfigValue v;
    v.data_ = Integer{std::to_string(n)};
    return v;
}

// Takes off the sign, then leading zeros while more than one character is left, then puts a minus
// back: "-007" becomes "-7" and "+5" becomes "5". Empty text or a lone sign gives "0". The
// characters are not checked to be digits.
ConfigValue ConfigValue::integer_text(std::string_view digits) {
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    // Without this "-000" would end as "-0", which would not compare equal to "0".
    if (digits.empty() || digits == "0") negative = false;
    ConfigValue v;
    v.data_ = Integer{(negative ? "-" : "") + std::string(digits.empty() ? "0" : digits)};
    return v;
}

ConfigValue ConfigValue::floating(double d) {
    ConfigValue v;
    v.data_ = d;
    return v;
}

ConfigValue ConfigValue::text(std::string s) {
    ConfigValue v;
    v.data_ = std::move(s);
    return v;
}

ConfigValue ConfigValue::list(List items) {
    ConfigValue v;
    v.data_ = std::move(items);
    return v;
}

ConfigValue ConfigValue::table(Table entries) {
    ConfigValue v;
    v.data_ = std::move(entries);
    return v;
}

// The pointer leads into this table's own storage, so it is valid only while that member stays in
// the table.
const ConfigValue* ConfigValue::find(std::string_view key) const {
    if (!is_table()) return nullptr;
    const auto& t = as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// The result is a reference, so a static empty string serves the nodes that have no origin.
const std::string& ConfigValue::origin() const {
    static const std::string empty;
    return origin_ ? *origin_ : empty;
}

void ConfigValue::set_origin(const std::string& origin) {
    set_origin_ptr(std::make_shared<const std::string>(origin));
}

void ConfigValue::set_own_origin(std::string origin) {
    origin_ = std::make_shared<const std::string>(std::move(origin));
}

// Overwrites the origins already set further down; the nodes share one string instead of holding a
// copy each.
void ConfigValue::set_origin_ptr(const std::shared_ptr<const std::string>& origin) {
    origin_ = origin;
    if (auto* l = std::get_if<List>(&data_)) {
        for (auto& item : *l) item.set_origin_ptr(origin);
    } else if (auto* t = std::get_if<Table>(&data_)) {
        for (auto& [key, item] : *t) item.set_origin_ptr(origin);
    }
}

std::string ConfigValue::describe() const {
    switch (kind()) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return as_bool() ? "true" : "false";
        case Kind::Integer:
            return integer_digits();
        case Kind::Float: {
            double d = as_float();
            if (std::isnan(d)) return "NaN";
            if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
            char buf[64];
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
            (void)ec;
            std::string s(buf, end);
            // A float must not look like an integer, which is a different kind and compares
            // unequal: 3.0 is printed by to_chars as "3" and becomes "3.0", while 1e+30 stays as
            // it is.
            if (s.find_first_of(".en") == std::string::npos) s += ".0";
            return s;
        }
        case Kind::Text:
            return debug_quote(as_text());
        case Kind::List: {
            std::string out = "[";
            for (const auto& item : as_list()) {
                if (out.size() > 1) out += ", ";
                out += item.describe();
            }
            return out + "]";
        }
        case Kind::Table: {
            std::string out = "{";
            for (const auto& [key, item] : as_table()) {
                if (out.size() > 1) out += ", ";
                out += debug_quote(key) + ": " + item.describe();
            }
            return out + "}";
        }
    }
    return "?";
}

const char* kind_name(ConfigValue::Kind kind) {
    switch (kind) {
        case ConfigValue::Kind::Null:
            return "nothing (null)";
        case ConfigValue::Kind::Bool:
            return "a boolean";
        case ConfigValue::Kind::Integer:
        case ConfigValue::Kind::Float:
            return "a number";
        case ConfigValue::Kind::Text:
            return "text";
        case ConfigValue::Kind::List:
            return "a list";
        case ConfigValue::Kind::Table:
            return "a table";
    }
    return "a value";
}

// Takes over by value so that its members can be moved out. {a: 1, b: {c: 2}} with {b: {d: 3}}
// laid over it gives {a: 1, b: {c: 2, d: 3}}. A Null in over replaces the earlier value like any
// other non-table.
void merge_into(ConfigValue& base, ConfigValue over) {
    if (!base.is_table() || !over.is_table()) {
        base = std::move(over);
        return;
    }
    // A table that several layers built names all of them in messages.
    if (!over.origin().empty() && over.origin() != base.origin()) {
        // Only this node is stamped, because the members below keep the origin of the layer that
        // supplied them.
        base.set_own_origin(base.origin().empty() ? over.origin()
                                                  : base.origin() + ", " + over.origin());
    }
    auto& into = base.as_table();
    for (auto& [key, value] : over.as_table()) {
        auto it = into.find(key);
        if (it == into.end()) {
            into.emplace(key, std::move(value));
        } else {
            merge_into(it->second, std::move(value));
        }
    }
}

// Tables inside lists are cleaned too. A table that loses its last member stays as an empty table,
// and a Null passed in directly is left alone.
void drop_null_members(ConfigValue& value) {
    if (value.is_list()) {
        for (auto& item : value.as_list()) drop_null_members(item);
    } else if (value.is_table()) {
        auto& t = value.as_table();
        for (auto it = t.begin(); it != t.end();) {
            if (it->second.is_null()) {
                // erase hands back the next position; advancing the erased iterator would be
                // undefined.
                it = t.erase(it);
            } else {
                drop_null_members(it->second);
                ++it;
            }
        }
    }
}

}  // namespace vh::config
