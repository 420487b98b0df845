// A JSON5 reader of our own (no C or C++ package reads JSON5): the full
// grammar, i.e. JSON plus comments, trailing commas, identifier keys,
// single-quoted strings, hexadecimal numbers, leading and trailing decimal
// points, a plus sign, Infinity and NaN, and the ECMAScript string escapes.
#include <cmath>

#include "config/readers.hpp"
#include "config/text_cursor.hpp"
#include "util/ascii.hpp"
#include "util/numbers.hpp"

namespace vh::config {
namespace {

// skip_space ends a `//` comment on these. All four are in is_space too, so the terminator can
// stay unread and the outer loop takes it as white space.
bool is_line_terminator(char32_t cp) {
    return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029;
}

bool is_space(char32_t cp) {
    switch (cp) {
        case '\t':
        case '\n':
        case 0x0B:
        case '\f':
        case '\r':
        case ' ':
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_ascii_letter(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
}
bool is_digit(char32_t cp) {
    return cp >= '0' && cp <= '9';
}

// ECMAScript identifiers admit Unicode letters and marks; any non-ASCII code
// point that is not white space is taken as one (a superset that keeps the
// reader free of Unicode tables).
bool is_id_start(char32_t cp) {
    // Depends on is_space being complete: a non-ASCII blank missing from that list would be read
    // as part of a name.
    return cp == '$' || cp == '_' || is_ascii_letter(cp) || (cp >= 0x80 && !is_space(cp));
}
bool is_id_part(char32_t cp) {
    return is_id_start(cp) || is_digit(cp);
}

// \b \f \n \r \t \v; 0 for any other letter.
char single_letter_escape(char e) {
    // 0 means "no match", so `\0` cannot be listed here; read_string handles it in its own switch.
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
        case 'v':
            return '\v';
        default:
            return 0;
    }
}

// Recursive descent over one cursor: read_value picks a reader by the next character, and
// read_object and read_array call it back for their contents. Each reader starts on the first
// character of its item and leaves the cursor just past the last; the containers skip the white
// space between. Errors leave through c_.fail and c_.fail_at, which do not return, so no method
// hands a failure code to its caller.
class Json5Reader {
  public:
    explicit Json5Reader(std::string_view text) : c_(text) {}

    // Exactly one value may stand in the document. The second skip_space lets a comment or newline
    // follow it, while `1 2` fails at the 2.
    ConfigValue read_document() {
        skip_space();
        if (c_.at_end()) c_.fail("the document holds no value");
        ConfigValue v = read_value();
        skip_space();
        if (!c_.at_end()) c_.fail("unexpected " + c_.describe_here() + " after the value");
        return v;
    }

  private:
    char32_t peek_cp(std::size_t* len) const { return c_.peek_cp(len); }

    void skip_space() {
        while (!c_.at_end()) {
            std::size_t len;
            char32_t cp = peek_cp(&len);
            if (is_space(cp)) {
                c_.advance(len);
            } else if (cp == '/' && c_.peek(1) == '/') {
                while (!c_.at_end()) {
                    cp = peek_cp(&len);
                    if (is_line_terminator(cp)) break;
                    // A length of 0 would leave the cursor in place and the loop would not end, so
                    // at least one byte is taken.
                    c_.advance(len ? len : 1);
                }
            } else if (cp == '/' && c_.peek(1) == '*') {
                std::size_t start = c_.pos();
                auto end = c_.rest().find("*/", 2);
                if (end == std::string_view::npos) c_.fail_at(start, "a /* comment is not closed");
                c_.advance(end + 2);
            } else {
                break;
            }
        }
    }

    // Called after a number, Infinity or NaN, so that none of them runs straight into a name:
    // `12px` fails at the `p`.
    void expect_boundary() {
        std::size_t len;
        char32_t cp = peek_cp(&len);
        if (len && (is_id_part(cp) || cp == '\\'))
            c_.fail("unexpected " + c_.describe_here() + " after a value");
    }

    ConfigValue read_value() {
        const char ch = c_.peek();
        if (ch == '{') return read_object();
        if (ch == '[') return read_array();
        if (ch == '"' || ch == '\'') return ConfigValue::text(read_string());
        // Infinity and NaN would also pass as identifiers, so they are tested first. A longer word
        // such as `NaNs` comes this way too, and expect_boundary refuses it.
        if (ch == '+' || ch == '-' || ch == '.' || is_digit(ch) || c_.starts_with("Infinity") ||
            c_.starts_with("NaN"))
            return read_number();
        std::size_t len;
        char32_t cp = peek_cp(&len);
        if (len && (is_id_start(cp) || cp == '\\')) {
            std::size_t start = c_.pos();
            std::string word = read_identifier();
            if (word == "null") return ConfigValue::null();
            if (word == "true") return ConfigValue::boolean(true);
            if (word == "false") return ConfigValue::boolean(false);
            c_.fail_at(start, "unexpected word `" + word + "` where a value was expected");
        }
        c_.fail("unexpected " + c_.describe_here() + " where a value was expected");
    }

    // Limits the recursion between read_value and the two containers, and so the stack. Depth
    // kMaxNesting passes, one more fails. The callers lower depth_ just before they return; a
    // failure leaves it raised, which does not matter because reading ends there.
    void enter() {
        if (++depth_ > kMaxNesting)
            c_.fail("objects and arrays nest deeper than " + std::to_string(kMaxNesting) +
                    " levels");
    }

    ConfigValue read_object() {
        enter();
        c_.advance();  // {
        ConfigValue::Table t;
        skip_space();
        // One test covers both the empty object and the trailing comma, as the loop comes back
        // here after each `,`. `{,}` still fails, because a comma starts no member name.
        while (!c_.consume('}')) {
            std::string key;
            std::size_t len;
            char32_t cp = peek_cp(&len);
            if (cp == '"' || cp == '\'') {
                key = read_string();
            } else if (len && (is_id_start(cp) || cp == '\\')) {
                key = read_identifier();
            } else {
                c_.fail("expected a member name or `}`, found " + c_.describe_here());
            }
            skip_space();
            if (!c_.consume(':')) c_.fail("expected `:` after the member name `" + key + "`");
            skip_space();
            t.insert_or_assign(std::move(key), read_value());  // a repeated name: last wins
            skip_space();
            if (c_.consume(',')) {
                skip_space();
                continue;
            }
            if (c_.peek() != '}') c_.fail("expected `,` or `}`, found " + c_.describe_here());
        }
        --depth_;
        return ConfigValue::table(std::move(t));
    }

    ConfigValue read_array() {
        enter();
        c_.advance();  // [
        ConfigValue::List l;
        skip_space();
        // Works like the loop in read_object: `[1,]` holds one element, while `[,]` fails in
        // read_value at the comma.
        while (!c_.consume(']')) {
            l.push_back(read_value());
            skip_space();
            if (c_.consume(',')) {
                skip_space();
                continue;
            }
            if (c_.peek() != ']') c_.fail("expected `,` or `]`, found " + c_.describe_here());
        }
        --depth_;
        return ConfigValue::list(std::move(l));
    }

    // Four hex digits after "\u"; the cursor stands on the first of them.
    char32_t read_hex4() {
        char32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_digit_value(c_.peek());
            if (h < 0 || c_.at_end()) c_.fail("\\u needs four hexadecimal digits");
            v = v * 16 + static_cast<char32_t>(h);
            c_.advance();
        }
        return v;
    }

    // \uXXXX, joining a surrogate pair; a lone surrogate becomes U+FFFD.
    char32_t read_unicode_escape() {
        char32_t v = read_hex4();
        if (v >= 0xD800 && v <= 0xDBFF && c_.starts_with("\\u")) {
            std::size_t save = c_.pos();
            c_.advance(2);
            char32_t low = read_hex4();
            if (low >= 0xDC00 && low <= 0xDFFF)
                return 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            // The second escape was no low half, so go back to its backslash and let the caller
            // read it as a character of its own.
            c_.reset(save);
        }
        return v;
    }

    // The quote that did not open the string is an ordinary character inside it. Copying byte by
    // byte keeps multi-byte characters whole, since in UTF-8 none of their bytes equals a quote, a
    // backslash or a line break. An unclosed string is reported at its opening quote.
    std::string read_string() {
        const char quote = c_.peek();
        const std::size_t start = c_.pos();
        c_.advance();
        std::string out;
        while (true) {
            if (c_.at_end()) c_.fail_at(start, "a string is not closed");
            const char ch = c_.peek();
            if (ch == quote) {
                c_.advance();
                return out;
            }
            if (ch == '\n' || ch == '\r') c_.fail("a line break inside a string (write it as \\n)");
            if (ch != '\\') {
                out.push_back(ch);
                c_.advance();
                continue;
            }
            c_.advance();  // backslash
            if (c_.at_end()) c_.fail_at(start, "a string is not closed");
            const char e = c_.peek();
            if (const char plain = single_letter_escape(e)) {
                out.push_back(plain);
                c_.advance();
                continue;
            }
            switch (e) {
                case '0':
                    c_.advance();
                    // `\0` alone is the NUL character; with a digit behind it, as in `\01`, it
                    // would read as an octal escape.
                    if (is_digit(c_.peek())) c_.fail("octal escapes are not allowed");
                    out.push_back('\0');
                    break;
                case 'x': {
                    c_.advance();
                    // The two digits give a code point, not a raw byte: `\xE9` is 14 * 16 + 9 =
                    // 233 and goes out as the UTF-8 bytes C3 A9.
                    int hi = hex_digit_value(c_.peek()), lo = hex_digit_value(c_.peek(1));
                    if (hi < 0 || lo < 0) c_.fail("\\x needs two hexadecimal digits");
                    append_utf8(out, static_cast<char32_t>(hi * 16 + lo));
                    c_.advance(2);
                    break;
                }
                case 'u':
                    c_.advance();
                    append_utf8(out, read_unicode_escape());
                    break;
                case '\r':  // line continuation: the escaped line end vanishes
                    c_.advance();
                    // CR LF is one line end; the LF, if left behind, would fail as a line break
                    // inside the string.
                    c_.consume('\n');
                    break;
                case '\n':
                    c_.advance();
                    break;
                default: {
                    if (is_digit(e)) c_.fail("octal escapes are not allowed");
                    std::size_t len;
                    char32_t cp = peek_cp(&len);
                    // U+2028 and U+2029 are line continuations here and add nothing. Other
                    // characters are copied with all their bytes.
                    if (cp != 0x2028 && cp != 0x2029) out.append(c_.rest().substr(0, len));
                    c_.advance(len ? len : 1);  // any other character stands for itself
                    break;
                }
            }
        }
    }

    std::string read_identifier() {
        std::string out;
        bool first = true;
        while (!c_.at_end()) {
            std::size_t at = c_.pos();
            std::size_t len;
            char32_t cp = peek_cp(&len);
            if (cp == '\\') {
                c_.advance();
                if (!c_.consume('u')) c_.fail("only \\u escapes may appear in a name");
                cp = read_unicode_escape();
                if (!(first ? is_id_start(cp) : is_id_part(cp)))
                    c_.fail_at(at, "the escape does not stand for a name character");
            } else if (len && (first ? is_id_start(cp) : is_id_part(cp))) {
                c_.advance(len);
            } else {
                break;
            }
            append_utf8(out, cp);
            first = false;
        }
        return out;
    }

    // Takes the sign, then tries Infinity, NaN, hexadecimal and decimal in turn. No blank may
    // follow the sign. The spelling decides the kind of a decimal number: `10` is an integer,
    // while `10.` and `1e1` are floats.
    ConfigValue read_number() {
        const std::size_t start = c_.pos();
        bool negative = false;
        if (c_.peek() == '+' || c_.peek() == '-') {
            negative = c_.peek() == '-';
            c_.advance();
        }
        if (c_.starts_with("Infinity")) {
            c_.advance(8);
            expect_boundary();
            return ConfigValue::floating(negative ? -HUGE_VAL : HUGE_VAL);
        }
        if (c_.starts_with("NaN")) {
            c_.advance(3);
            expect_boundary();
            return ConfigValue::floating(std::nan(""));
        }
        if (c_.peek() == '0' && (c_.peek(1) == 'x' || c_.peek(1) == 'X')) {
            c_.advance(2);
            std::uint64_t v = 0;
            double approx = 0;
            bool wide = false;
            std::size_t digits = 0;
            for (int h; (h = hex_digit_value(c_.peek())) >= 0 && !c_.at_end();
                 c_.advance(), ++digits) {
                // If any of the top four bits is set, the shift pushes it out, so v no longer
                // holds the number and approx is used instead. `0xFFFFFFFFFFFFFFFF` still fits:
                // before its last digit v equals UINT64_MAX >> 4, and the test is strict.
                if (v > (UINT64_MAX >> 4)) wide = true;
                v = (v << 4) | static_cast<std::uint64_t>(h);
                approx = approx * 16 + h;
            }
            if (digits == 0) c_.fail("0x needs hexadecimal digits");
            expect_boundary();
            // Wider than 64 bits: the nearest double, as a JSON5 number is.
            if (wide) return ConfigValue::floating(negative ? -approx : approx);
            // v holds the magnitude alone and the sign goes in front of its decimal text, so
            // `-0x1F` becomes `-31`.
            return ConfigValue::integer_text((negative ? "-" : "") + std::to_string(v));
        }
        const std::size_t body = c_.pos();
        std::size_t int_digits = 0, frac_digits = 0;
        bool is_float = false;
        if (c_.peek() == '0') {
            c_.advance();
            int_digits = 1;
            if (is_digit(c_.peek())) c_.fail("a number may not start with 0 followed by digits");
        } else {
            while (is_digit(c_.peek())) c_.advance(), ++int_digits;
        }
        if (c_.peek() == '.') {
            is_float = true;
            c_.advance();
            while (is_digit(c_.peek())) c_.advance(), ++frac_digits;
        }
        // Digits may be missing on one side of the point but not on both: `5.` and `.5` pass, `.`
        // and a lone `+` do not.
        if (int_digits + frac_digits == 0) c_.fail_at(start, "a number needs digits");
        if (c_.peek() == 'e' || c_.peek() == 'E') {
            is_float = true;
            c_.advance();
            if (c_.peek() == '+' || c_.peek() == '-') c_.advance();
            if (!is_digit(c_.peek())) c_.fail("an exponent needs digits");
            while (is_digit(c_.peek())) c_.advance();
        }
        expect_boundary();
        std::string_view digits = c_.text().substr(body, c_.pos() - body);
        // Integers are handed on as text without a conversion here, so a long run of digits loses
        // nothing at this step.
        if (!is_float)
            return ConfigValue::integer_text((negative ? "-" : "") + std::string(digits));
        auto v = parse_decimal(digits, false);
        if (!v) c_.fail_at(start, "malformed number");
        return ConfigValue::floating(negative ? -*v : *v);
    }

    TextCursor c_;
    int depth_ = 0;
};

}  // namespace

// The encoding of the whole text is checked first, so the reader can copy bytes without checking
// them again. A ParseFailure from any depth of the recursion is caught here and becomes an error
// result; other exceptions pass through.
Result<ConfigValue> parse_json5(std::string_view text, const std::string& origin) {
    if (auto bad = first_invalid_utf8(text); bad != std::string_view::npos)
        return make_error(parse_error_message(origin, text, ParseFailure{"invalid UTF-8", bad}));
    try {
        return Json5Reader(text).read_document();
    } catch (const ParseFailure& f) {
        return make_error(parse_error_message(origin, text, f));
    }
}

}  // namespace vh::config
