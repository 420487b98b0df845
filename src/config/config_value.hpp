#pragma once
// The untyped value tree that every configuration source produces and that
// the layers are merged in, before the merged tree is read into Settings.
// Internal to the configuration loader (and its tests).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vh::config {

// Deepest nesting of tables and lists that any source may produce. Every
// reader refuses deeper input, so the recursive walks over the tree
// (merging, reading, copying, destruction) stay shallow.
inline constexpr int kMaxNesting = 128;

class ConfigValue {
  public:
    enum class Kind { Null, Bool, Integer, Float, Text, List, Table };
    using List = std::vector<ConfigValue>;
    using Table = std::map<std::string, ConfigValue, std::less<>>;

    // An integer kept as canonical decimal text ("-12", "0", "18446744073709551616"):
    // sources may carry integers wider than 64 bits, and the range check belongs
    // to the field that reads the value, not to the reader of the file.
    struct Integer {
        std::string digits;
        bool operator==(const Integer&) const = default;
    };

    ConfigValue() = default;  // Null
    static ConfigValue null() { return ConfigValue(); }
    static ConfigValue boolean(bool b);
    static ConfigValue integer(std::int64_t v);
    // `digits`: optional '+' or '-' followed by decimal digits; leading zeros
    // and the sign of a zero are dropped.
    static ConfigValue integer_text(std::string_view digits);
    static ConfigValue floating(double v);
    static ConfigValue text(std::string s);
    static ConfigValue list(List items = {});
    static ConfigValue table(Table entries = {});

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_table() const { return kind() == Kind::Table; }
    bool is_list() const { return kind() == Kind::List; }

    bool as_bool() const { return std::get<bool>(data_); }
    const std::string& integer_digits() const { return std::get<Integer>(data_).digits; }
    double as_float() const { return std::get<double>(data_); }
    const std::string& as_text() const { return std::get<std::string>(data_); }
    const List& as_list() const { return std::get<List>(data_); }
    List& as_list() { return std::get<List>(data_); }
    const Table& as_table() const { return std::get<Table>(data_); }
    Table& as_table() { return std::get<Table>(data_); }

    // Table member or nullptr (also nullptr when this is not a table).
    const ConfigValue* find(std::string_view key) const;

    // Where the value came from ("config.toml", "environment variable
    // VHN__SERVER__PORT", ...); empty when unknown.
    const std::string& origin() const;
    // Stamps `origin` on this value and everything below it.
    void set_origin(const std::string& origin);
    // Stamps only this node (used for tables that several layers built).
    void set_own_origin(std::string origin);

    // Compares kinds and contents; origins are ignored.
    bool operator==(const ConfigValue& other) const { return data_ == other.data_; }

    // A compact JSON-like rendering for messages and test output.
    std::string describe() const;

  private:
    void set_origin_ptr(const std::shared_ptr<const std::string>& origin);

    std::variant<std::monostate, bool, Integer, double, std::string, List, Table> data_;
    std::shared_ptr<const std::string> origin_;
};

// "a table", "a list", "a number", "text", ... for type-mismatch messages.
const char* kind_name(ConfigValue::Kind kind);

// Merges `over` into `base` the layered way: two tables merge key by key,
// recursively; anything else (a list, a single value, a table meeting a
// non-table) replaces the earlier value whole.
void merge_into(ConfigValue& base, ConfigValue over);

// Removes table members whose value is Null (JSON null, YAML null, RON None):
// a null in a source means "not given", so it neither sets nor clears a key.
// Nulls inside lists stay and fail when read.
void drop_null_members(ConfigValue& value);

inline void PrintTo(const ConfigValue& v, std::ostream* os) {
    *os << v.describe();
}

}  // namespace vh::config
