// JSON through nlohmann/json's event (SAX) interface: the tree is built
// straight into ConfigValue, and nesting is capped while parsing rather than
// after a deep document has been built.
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "config/readers.hpp"
#include "config/text_cursor.hpp"

namespace vh::config {
namespace {

using json = nlohmann::json;

class TreeBuilder final : public nlohmann::json_sax<json> {
  public:
    ConfigValue root;
    std::string error;

    bool null() override { return add(ConfigValue::null()); }
    bool boolean(bool v) override { return add(ConfigValue::boolean(v)); }
    bool number_integer(number_integer_t v) override { return add(ConfigValue::integer(v)); }
    bool number_unsigned(number_unsigned_t v) override {
        return add(ConfigValue::integer_text(std::to_string(v)));
    }
    bool number_float(number_float_t v, const string_t&) override {
        return add(ConfigValue::floating(v));
    }
    bool string(string_t& v) override { return add(ConfigValue::text(std::move(v))); }
    bool binary(binary_t&) override {
        error = "binary values are not supported";
        return false;
    }
    bool start_object(std::size_t) override { return open(ConfigValue::table()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(ConfigValue::list()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // "[json.exception.parse_error.101] parse error at line 1, column 3: <what>": keep
        // <what>; the place is recomputed from the byte count, because the library's
        // column reads 0 when the offending token ends a line.
        std::string what = e.what();
        auto colon = what.find(": ", what.find("parse error"));
        error = colon == std::string::npos ? what : what.substr(colon + 2);
        error_offset = position > 0 ? position - 1 : 0;
        return false;
    }
    std::optional<std::size_t> error_offset;

  private:
    // Places a finished value in the open container (or as the root) and
    // returns where it now lives.
    ConfigValue* place(ConfigValue v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        ConfigValue* top = stack_.back();
        if (top->is_list()) {
            top->as_list().push_back(std::move(v));
            return &top->as_list().back();
        }
        auto& slot = top->as_table()[key_];  // a repeated key: the last one wins
        slot = std::move(v);
        return &slot;
    }
    bool add(ConfigValue v) {
        place(std::move(v));
        return true;
    }
    bool open(ConfigValue container) {
        if (static_cast<int>(stack_.size()) >= kMaxNesting) {
            error =
                "objects and arrays nest deeper than " + std::to_string(kMaxNesting) + " levels";
            return false;
        }
        // Pointers stay valid: a container only grows after its open child
        // has been closed and popped.
        stack_.push_back(place(std::move(container)));
        return true;
    }

    std::vector<ConfigValue*> stack_;
    std::string key_;
};

}  // namespace

Result<ConfigValue> parse_json(std::string_view text, const std::string& origin) {
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder);
    } catch (const std::exception& e) {
        builder.error = e.what();
    }
    if (ok) return std::move(builder.root);
    std::string what = builder.error.empty() ? "invalid JSON" : builder.error;
    if (builder.error_offset)
        return make_error(
            parse_error_message(origin, text, ParseFailure{what, *builder.error_offset}));
    return make_error(parse_error_message(origin, what));
}

}  // namespace vh::config
