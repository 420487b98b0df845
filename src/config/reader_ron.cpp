// A RON (Rusty Object Notation) reader of our own; no C or C++ package reads
// it. Structs (named or not) and maps become tables, lists and tuples become
// lists, Some(x) is x and None is Null. See readers.hpp for the mapping.
#include <cmath>

#include "config/readers.hpp"
#include "config/text_cursor.hpp"
#include "util/ascii.hpp"
#include "util/numbers.hpp"

namespace vh::config {
namespace {

// Not the same set as in the JSON5 reader: U+0085, U+200E and U+200F count as blanks here, but
// U+00A0 and U+FEFF do not.
bool is_space(char32_t cp) {
    switch (cp) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case 0x0B:
        case 0x0C:
        case 0x85:
        case 0x200E:
        case 0x200F:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_first(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_rest(char c) {
    return is_ident_first(c) || is_digit(c);
}
// A raw identifier may hold these three marks and may even begin with one or with a digit, so
// `r#my-key` is a single name.
bool is_raw_ident_rest(char c) {
    return is_ident_rest(c) || c == '.' || c == '+' || c == '-';
}

// \b \f \n \r \t \0 stand for these.
char letter_escape(char e) {
    switch (e) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

// A digit's value in any base up to 16; 99 (above every base) for a non-digit.
int digit_value(char c) {
    const int v = hex_digit_value(c);
    return v < 0 ? 99 : v;
}

// Recursive descent over one cursor. read_value chooses a reader by the next characters, and
// lists, maps, parenthesised values and Some(...) call it back for their contents. A reader starts
// on the first character of its item and stops just past the last. Names, struct fields and tuples
// look alike at first, so some methods look ahead and then put the cursor back with c_.reset.
// Errors leave through c_.fail and c_.fail_at, which do not return.
class RonReader {
  public:
    explicit RonReader(std::string_view text) : c_(text) {}

    ConfigValue read_document() {
        skip_space();
        // Attributes are taken here and nowhere else, so a `#![...]` behind the value counts as
        // leftover text.
        read_attributes();
        if (c_.at_end()) c_.fail("the document holds no value");
        ConfigValue v = read_value();
        skip_space();
        if (!c_.at_end()) c_.fail("unexpected " + c_.describe_here() + " after the value");
        return v;
    }

  private:
    void skip_space() {
        while (!c_.at_end()) {
            std::size_t len;
            char32_t cp = c_.peek_cp(&len);
            if (len && is_space(cp)) {
                c_.advance(len);
            } else if (c_.starts_with("//")) {
                auto nl = c_.rest().find('\n');
                // Stops in front of the line feed, which the loop then takes as white space. A
                // comment on a last line without one runs to the end of the text.
                c_.advance(nl == std::string_view::npos ? c_.rest().size() : nl);
            } else if (c_.starts_with("/*")) {
                skip_block_comment();
            } else {
                break;
            }
        }
    }

    // Block comments nest in RON.
    void skip_block_comment() {
        const std::size_t start = c_.pos();
        c_.advance(2);
        int open = 1;
        while (open > 0) {
            if (c_.at_end()) c_.fail_at(start, "a /* comment is not closed");
            if (c_.starts_with("/*")) {
                if (++open > kMaxNesting) c_.fail("comments nest too deeply");
                c_.advance(2);
            } else if (c_.starts_with("*/")) {
                --open;
                c_.advance(2);
            } else {
                c_.advance();
            }
        }
    }

    // Skips blanks and comments in front of the character but not behind it, so a caller that goes
    // on with read_identifier has to skip them itself.
    void expect(char ch, const char* what) {
        skip_space();
        if (!c_.consume(ch))
            c_.fail(std::string("expected ") + what + ", found " + c_.describe_here());
    }

    // `#![enable(implicit_some, ...)]` lines before the value. Our reading
    // already takes a bare value where Some(value) could stand, so the
    // extensions change nothing here; they are checked for form and skipped.
    void read_attributes() {
        // Several attributes may follow one another. The list in parentheses may be empty or end
        // in a comma, and any extension name is accepted.
        while (c_.peek() == '#') {
            c_.advance();
            expect('!', "`!` in an attribute");
            expect('[', "`[` in an attribute");
            skip_space();
            if (read_identifier() != "enable") c_.fail("unknown attribute, expected `enable`");
            expect('(', "`(` after `enable`");
            skip_space();
            while (!c_.consume(')')) {
                if (read_identifier().empty())
                    c_.fail("expected an extension name, found " + c_.describe_here());
                skip_space();
                if (c_.consume(',')) {
                    skip_space();
                } else if (c_.peek() != ')') {
                    c_.fail("expected `,` or `)`, found " + c_.describe_here());
                }
            }
            expect(']', "`]` closing the attribute");
            skip_space();
        }
    }

    // An identifier, a raw identifier r#name, or "" when none starts here.
    std::string read_identifier() {
        // The third character separates `r#name` from the raw string `r#"..."`. The prefix is not
        // part of the result: `r#type` gives `type`.
        if (c_.peek() == 'r' && c_.peek(1) == '#' && is_raw_ident_rest(c_.peek(2))) {
            c_.advance(2);
            std::size_t start = c_.pos();
            while (is_raw_ident_rest(c_.peek()) && !c_.at_end()) c_.advance();
            return std::string(c_.text().substr(start, c_.pos() - start));
        }
        if (!is_ident_first(c_.peek()) || c_.at_end()) return {};
        std::size_t start = c_.pos();
        while (is_ident_rest(c_.peek()) && !c_.at_end()) c_.advance();
        return std::string(c_.text().substr(start, c_.pos() - start));
    }

    // Looks past any number of `#` without moving the cursor: `r"` and `r##"` match, `r#name` does
    // not.
    bool at_raw_string() const {
        if (c_.peek() != 'r') return false;
        std::size_t i = 1;
        while (c_.peek(i) == '#') ++i;
        return c_.peek(i) == '"';
    }

    void enter() {
        if (++depth_ > kMaxNesting)
            c_.fail("values nest deeper than " + std::to_string(kMaxNesting) + " levels");
    }

    // The order of the tests matters. Raw strings, `inf` and `NaN` begin like names, so they must
    // be tried before read_identifier. What remains is a word, and its meaning depends on its
    // spelling and on whether a `(` follows.
    ConfigValue read_value() {
        skip_space();
        const char ch = c_.peek();
        if (c_.at_end()) c_.fail("expected a value, found end of file");
        if (ch == '[') return read_list();
        if (ch == '{') return read_map();
        if (ch == '(') return read_parenthesised(false);
        if (ch == '"') return ConfigValue::text(read_string());
        if (ch == '\'') return ConfigValue::text(read_char());
        if (at_raw_string()) return ConfigValue::text(read_raw_string());
        // For the two words the character at offset 3 decides: `inf,` is a number, `info` stays a
        // name. A sign, point or digit cannot begin a name and goes straight to read_number.
        if (ch == '+' || ch == '-' || ch == '.' || is_digit(ch) || c_.starts_with("inf") ||
            c_.starts_with("NaN")) {
            // "inf"/"NaN" are numbers unless they begin a longer name.
            if (!(is_ident_first(ch) && is_ident_rest(c_.peek(3)))) return read_number();
        }
        std::string word = read_identifier();
        if (word.empty())
            c_.fail("unexpected " + c_.describe_here() + " where a value was expected");
        if (word == "true") return ConfigValue::boolean(true);
        if (word == "false") return ConfigValue::boolean(false);
        if (word == "None") return ConfigValue::null();
        if (word == "Some") {
            expect('(', "`(` after Some");
            // Some(...) leaves no trace in the result, but it does recurse, so it counts towards
            // the depth limit like a list.
            enter();
            ConfigValue inner = read_value();
            skip_space();
            if (c_.consume(',')) skip_space();
            expect(')', "`)` closing Some(...)");
            --depth_;
            return inner;
        }
        // A named struct, tuple struct or enum variant with contents; the
        // name itself carries nothing for a configuration.
        const std::size_t after = c_.pos();
        // Blanks or comments may stand between the name and its `(`. If no `(` follows, the cursor
        // returns to the end of the name.
        skip_space();
        if (c_.peek() == '(') return read_parenthesised(true);
        c_.reset(after);
        return ConfigValue::text(std::move(word));  // a unit variant: its name
    }

    ConfigValue read_list() {
        enter();
        c_.advance();  // [
        ConfigValue::List l;
        skip_space();
        // Each element needs a comma or the closing bracket behind it: `[1, 2,]` passes, `[1 2]`
        // fails at the 2.
        while (!c_.consume(']')) {
            l.push_back(read_value());
            skip_space();
            if (c_.consume(',')) {
                skip_space();
            } else if (c_.peek() != ']') {
                c_.fail("expected `,` or `]`, found " + c_.describe_here());
            }
        }
        --depth_;
        return ConfigValue::list(std::move(l));
    }

    // Table keys are text, so keys of different kinds can meet: `true` and `"true"` name the same
    // entry. Null, lists and tables give nullopt, which read_map reports. A bare name works as a
    // key because read_value returns it as text.
    static std::optional<std::string> key_text(const ConfigValue& v) {
        switch (v.kind()) {
            case ConfigValue::Kind::Text:
                return v.as_text();
            case ConfigValue::Kind::Integer:
                return v.integer_digits();
            case ConfigValue::Kind::Bool:
                return std::string(v.as_bool() ? "true" : "false");
            case ConfigValue::Kind::Float:
                return v.describe();
            default:
                return std::nullopt;
        }
    }

    ConfigValue read_map() {
        enter();
        c_.advance();  // {
        ConfigValue::Table t;
        skip_space();
        while (!c_.consume('}')) {
            // Whether a key is usable shows after it has been read in full, so its start is kept
            // for the error.
            const std::size_t key_at = c_.pos();
            auto key = key_text(read_value());
            if (!key) c_.fail_at(key_at, "a map key must be text, a number or a boolean");
            expect(':', "`:` after a map key");
            // A repeated key replaces the earlier value.
            t.insert_or_assign(std::move(*key), read_value());
            skip_space();
            if (c_.consume(',')) {
                skip_space();
            } else if (c_.peek() != '}') {
                c_.fail("expected `,` or `}`, found " + c_.describe_here());
            }
        }
        --depth_;
        return ConfigValue::table(std::move(t));
    }

    // After `(`: `field: value, ...` is a struct, anything else a tuple.
    bool struct_ahead() {
        // Looks ahead and puts the cursor back whatever it finds. `(a: 1)` is a struct, while `(a,
        // b)` and `(a(1), 2)` are tuples, because a name without a colon can itself be a value.
        const std::size_t save = c_.pos();
        bool is_field = !read_identifier().empty();
        if (is_field) {
            skip_space();
            is_field = c_.peek() == ':';
        }
        c_.reset(save);
        return is_field;
    }

    // The first entry settles the shape for all the others: in `(a: 1, 2)` the 2 fails as a field
    // name, and `(1, a: 2)` fails at the colon. Each return path must lower depth_ once to match
    // enter().
    ConfigValue read_parenthesised(bool named) {
        enter();
        c_.advance();  // (
        skip_space();
        if (c_.consume(')')) {
            // `()` or `Name()`: a struct that gives no fields.
            --depth_;
            // An empty tuple is spelt the same way, so `()` gives an empty table and not an empty
            // list.
            return ConfigValue::table();
        }
        if (struct_ahead()) {
            ConfigValue::Table t;
            while (!c_.consume(')')) {
                std::string field = read_identifier();
                if (field.empty()) c_.fail("expected a field name, found " + c_.describe_here());
                expect(':', "`:` after a field name");
                t.insert_or_assign(std::move(field), read_value());
                skip_space();
                if (c_.consume(',')) {
                    skip_space();
                } else if (c_.peek() != ')') {
                    c_.fail("expected `,` or `)`, found " + c_.describe_here());
                }
            }
            --depth_;
            return ConfigValue::table(std::move(t));
        }
        ConfigValue::List l;
        while (!c_.consume(')')) {
            l.push_back(read_value());
            skip_space();
            if (c_.consume(',')) {
                skip_space();
            } else if (c_.peek() != ')') {
                c_.fail("expected `,` or `)`, found " + c_.describe_here());
            }
        }
        --depth_;
        // A named one-element tuple is a newtype: it stands for its content.
        if (named && l.size() == 1) return std::move(l.front());
        // `Port(80)` has already returned 80 above; `(80)` arrives here as a list of one and
        // `Pair(1, 2)` as a list of two.
        return ConfigValue::list(std::move(l));
    }

    // An escape after the backslash (the cursor stands on the letter).
    void read_escape(std::string& out) {
        const char e = c_.peek();
        switch (e) {
            case '"':
            case '\'':
            case '\\':
            case '/':
                out.push_back(e);
                c_.advance();
                return;
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
            case '0':
                out.push_back(letter_escape(e));
                c_.advance();
                return;
            case 'x': {
                // The cursor is still on the `x`, so the digits are at offsets 1 and 2. A first
                // digit of at most 7 keeps the result in ASCII, where one byte is valid UTF-8 by
                // itself: `\x41` is 4 * 16 + 1 = 65, an `A`. A non-digit gives 99 and fails either
                // test.
                int hi = digit_value(c_.peek(1)), lo = digit_value(c_.peek(2));
                if (hi > 7 || lo > 15) c_.fail("\\x needs two hexadecimal digits up to 7F");
                out.push_back(static_cast<char>(hi * 16 + lo));
                c_.advance(3);
                return;
            }
            case 'u': {
                c_.advance();
                char32_t cp = 0;
                if (c_.consume('{')) {
                    int n = 0;
                    // A long run of digits may wrap cp, but n counts them all and more than six
                    // are refused below, so a wrapped value is not used.
                    for (; digit_value(c_.peek()) < 16 && !c_.at_end(); c_.advance(), ++n)
                        cp = cp * 16 + static_cast<char32_t>(digit_value(c_.peek()));
                    if (n == 0 || n > 6 || !c_.consume('}')) c_.fail("malformed \\u{...} escape");
                } else {
                    for (int n = 0; n < 4; ++n, c_.advance()) {
                        int h = digit_value(c_.peek());
                        if (h > 15 || c_.at_end()) c_.fail("\\u needs four hexadecimal digits");
                        cp = cp * 16 + static_cast<char32_t>(h);
                    }
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                    c_.fail("the escape names no Unicode character");
                append_utf8(out, cp);
                return;
            }
            // Blank lines that follow vanish as well, since line ends and indentation are skipped
            // in one loop.
            case '\n':
            case '\r':
                // A line continuation: the line end and the indentation vanish.
                while (c_.peek() == ' ' || c_.peek() == '\t' || c_.peek() == '\n' ||
                       c_.peek() == '\r')
                    c_.advance();
                return;
            default:
                c_.fail("unknown escape \\" + std::string(1, e));
        }
    }

    // Line breaks may stand in the string as they are. Each character is taken before it is
    // examined, so read_escape finds the cursor on the letter behind the backslash, as it needs.
    std::string read_string() {
        const std::size_t start = c_.pos();
        c_.advance();  // "
        std::string out;
        while (true) {
            if (c_.at_end()) c_.fail_at(start, "a string is not closed");
            const char ch = c_.peek();
            c_.advance();
            if (ch == '"') return out;
            if (ch == '\\') {
                if (c_.at_end()) c_.fail_at(start, "a string is not closed");
                read_escape(out);
            } else {
                out.push_back(ch);
            }
        }
    }

    std::string read_raw_string() {
        const std::size_t start = c_.pos();
        c_.advance();  // r
        std::size_t hashes = 0;
        while (c_.consume('#')) ++hashes;
        c_.advance();  // "
        // The closing quote needs as many `#` as the opening one, so `r#"a "b" c"#` ends at its
        // last quote, the first with a `#` behind it. Backslashes in between are kept as they
        // stand.
        const std::string close = "\"" + std::string(hashes, '#');
        auto end = c_.rest().find(close);
        if (end == std::string_view::npos) c_.fail_at(start, "a raw string is not closed");
        std::string out(c_.rest().substr(0, end));
        c_.advance(end + close.size());
        return out;
    }

    // Holds one escape or one code point, which can be several bytes: `'é'` gives a text of two.
    // Anything more before the closing quote fails.
    std::string read_char() {
        const std::size_t start = c_.pos();
        c_.advance();  // '
        std::string out;
        if (c_.peek() == '\\') {
            c_.advance();
            read_escape(out);
        } else {
            std::size_t len;
            c_.peek_cp(&len);
            if (len == 0 || c_.peek() == '\'') c_.fail_at(start, "a character literal is empty");
            out.append(c_.rest().substr(0, len));
            c_.advance(len);
        }
        if (!c_.consume('\'')) c_.fail_at(start, "a character literal holds one character");
        return out;
    }

    // Digits (and `_` separators) in `base`; returns them without separators.
    std::string read_digits(int base) {
        std::string out;
        // Stops at the first character that is no digit in this base and leaves it for the suffix
        // and boundary checks: in `0b102` the 2 remains and expect_boundary refuses it.
        while (!c_.at_end() && (digit_value(c_.peek()) < base || c_.peek() == '_')) {
            if (c_.peek() != '_') out.push_back(c_.peek());
            c_.advance();
        }
        return out;
    }

    void expect_boundary() {
        if (is_ident_rest(c_.peek()) && !c_.at_end())
            c_.fail("unexpected " + c_.describe_here() + " after a number");
    }

    // A type suffix such as u16, i64 or f32; returns 'i', 'f' or 0.
    char read_suffix() {
        static constexpr std::string_view kSuffixes[] = {"i8",    "i16",   "i32", "i64", "i128",
                                                         "isize", "u8",    "u16", "u32", "u64",
                                                         "u128",  "usize", "f32", "f64"};
        char kind = 0;
        std::size_t best = 0;
        for (auto s : kSuffixes) {
            // The character behind the suffix must not continue a name. `5u8` matches, but in
            // `5u80` nothing does, so the cursor stays and expect_boundary refuses the rest.
            if (c_.starts_with(s) && s.size() > best && !is_ident_rest(c_.peek(s.size()))) {
                best = s.size();
                kind = s[0] == 'f' ? 'f' : 'i';
            }
        }
        c_.advance(best);
        return kind;
    }

    // Takes the sign, then `inf` or `NaN`, a prefixed integer in base 16, 8 or 2, or a decimal
    // number. The sign is kept apart and applied at the end, as a prefix for integers and by
    // negation for floats.
    ConfigValue read_number() {
        const std::size_t start = c_.pos();
        bool negative = false;
        if (c_.peek() == '+' || c_.peek() == '-') {
            negative = c_.peek() == '-';
            c_.advance();
        }
        if (c_.starts_with("inf") || c_.starts_with("NaN")) {
            bool inf = c_.peek() == 'i';
            c_.advance(3);
            expect_boundary();
            if (!inf) return ConfigValue::floating(std::nan(""));
            return ConfigValue::floating(negative ? -HUGE_VAL : HUGE_VAL);
        }
        if (c_.peek() == '0' && (c_.peek(1) == 'x' || c_.peek(1) == 'o' || c_.peek(1) == 'b')) {
            const int base = c_.peek(1) == 'x' ? 16 : c_.peek(1) == 'o' ? 8 : 2;
            c_.advance(2);
            // In base 16 the letters of `f32` are digits, so `0x1f32` is the number 7986, while
            // `0b1f32` stops after the 1 and fails at the suffix check.
            std::string digits = read_digits(base);
            if (digits.empty()) c_.fail_at(start, "an integer literal needs digits");
            std::uint64_t v = 0;
            for (char d : digits) {
                auto dv = static_cast<std::uint64_t>(digit_value(d));
                // Tests before multiplying whether v * base + dv would pass UINT64_MAX, since a
                // wrapped result could not be recognised afterwards. At the last digit of
                // `0xFFFFFFFFFFFFFFFF`, v and (UINT64_MAX - 15) / 16 are equal, so it fits. A
                // larger number fails here and does not become a float as in the JSON5 reader.
                if (v > (UINT64_MAX - dv) / static_cast<std::uint64_t>(base))
                    c_.fail_at(start, "the integer does not fit in 64 bits");
                v = v * static_cast<std::uint64_t>(base) + dv;
            }
            if (read_suffix() == 'f') c_.fail_at(start, "a float suffix on an integer literal");
            expect_boundary();
            return ConfigValue::integer_text((negative ? "-" : "") + std::to_string(v));
        }
        // Reached after a sign, as in `-_1`; a bare `_1` is read as a name. Without this test
        // read_digits would drop the mark and give -1.
        if (c_.peek() == '_') c_.fail("a number may not start with `_`");
        // text collects the number without its separators: `1_000.5e3` ends up as `1000.5e3` for
        // parse_decimal.
        std::string text = read_digits(10);
        const bool int_part = !text.empty();
        bool is_float = false;
        // A point with another point behind it is not taken as a decimal point and stays unread.
        if (c_.peek() == '.' && !(c_.peek(1) == '.')) {
            std::size_t dot = c_.pos();
            c_.advance();
            // "1." is a float; ".5" needs its digit.
            if (!int_part && !is_digit(c_.peek())) c_.fail_at(dot, "a number needs digits");
            is_float = true;
            text += '.';
            text += read_digits(10);
        }
        if (text.empty()) c_.fail_at(start, "a number needs digits");
        if (c_.peek() == 'e' || c_.peek() == 'E') {
            is_float = true;
            c_.advance();
            text += 'e';
            if (c_.peek() == '+' || c_.peek() == '-') {
                text += c_.peek();
                c_.advance();
            }
            std::string exp = read_digits(10);
            if (exp.empty()) c_.fail("an exponent needs digits");
            text += exp;
        }
        // An `f` suffix makes a float even of plain digits, so `1f32` is not an integer. The
        // reverse, as in `1.5i32`, is refused.
        const char suffix = read_suffix();
        if (suffix == 'i' && is_float) c_.fail_at(start, "an integer suffix on a float");
        expect_boundary();
        if (!is_float && suffix != 'f')
            return ConfigValue::integer_text((negative ? "-" : "") + text);
        auto v = parse_decimal(text, false);
        if (!v) c_.fail_at(start, "malformed number");
        return ConfigValue::floating(negative ? -*v : *v);
    }

    TextCursor c_;
    // Counts the lists, maps, parentheses and Some(...) open at the cursor; enter() raises it.
    int depth_ = 0;
};

}  // namespace

// Follows the same steps as parse_json5: the encoding is checked first, then a ParseFailure from
// any depth is turned into an error result built from origin, text and the failure.
Result<ConfigValue> parse_ron(std::string_view text, const std::string& origin) {
    if (auto bad = first_invalid_utf8(text); bad != std::string_view::npos)
        return make_error(parse_error_message(origin, text, ParseFailure{"invalid UTF-8", bad}));
    try {
        return RonReader(text).read_document();
    } catch (const ParseFailure& f) {
        return make_error(parse_error_message(origin, text, f));
    }
}

}  // namespace vh::config
