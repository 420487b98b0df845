// A small INI reader of our own: no line-length limit, exact key spelling,
// and errors with line numbers instead of silently skipped lines.
#include <vector>

#include "config/readers.hpp"
#include "config/text_cursor.hpp"
#include "util/ascii.hpp"

namespace vh::config {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// INI values keep line-break characters other than the line's own end.
std::string_view trim(std::string_view s) {
    return trim_ascii(s, " \t");
}

// Offset of a comment start in an unquoted tail: `;` or `#` at the start or
// after white space; npos when there is none.
std::size_t comment_start(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((s[i] == ';' || s[i] == '#') && (i == 0 || is_blank(s[i - 1]))) return i;
    }
    return std::string_view::npos;
}

// One reader serves one text. It keeps only views, so the text must outlive it, and failures leave
// as ParseFailure exceptions that parse_ini turns into errors.
class IniReader {
  public:
    explicit IniReader(std::string_view text) : text_(text) {}

    ConfigValue read() {
        ConfigValue root = ConfigValue::table();
        // Keys before the first header land in the root table. Each header walks again from the
        // root and replaces this pointer, and key lines insert only beneath it.
        ConfigValue* section = &root;
        // A UTF-8 byte order mark is stepped over rather than cut off, so offsets still count from
        // the real start of the text.
        std::size_t start = text_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        // The test is `<=` so that empty text or text after a final newline counts as an empty
        // line. For "a=1\n" lines start at 0 and 4, then start becomes 5 and the loop ends.
        while (start <= text_.size()) {
            std::size_t end = text_.find('\n', start);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            line_ = line;
            read_line(root, section);
            start = end + 1;
        }
        return root;
    }

  private:
    // `at` must be a view into text_, because the error offset is the distance between the two
    // data pointers. A view of a copied string would give a meaningless position.
    [[noreturn]] void fail(std::string_view at, std::string message) const {
        throw ParseFailure{std::move(message), static_cast<std::size_t>(at.data() - text_.data())};
    }

    void read_line(ConfigValue& root, ConfigValue*& section) {
        std::string_view body = trim(line_);
        if (body.empty() || body[0] == ';' || body[0] == '#') return;
        if (body[0] == '[') {
            section = &open_section(root, body);
            return;
        }
        // The first `=` splits the line, so `a = b=c` gives key `a` and value `b=c`.
        auto eq = body.find('=');
        if (eq == std::string_view::npos)
            fail(body, "expected `key = value`, a [section] header or a comment");
        std::string_view key = trim(body.substr(0, eq));
        if (key.empty()) fail(body, "a key name is missing before `=`");
        std::string value = read_value(trim(body.substr(eq + 1)));
        auto& slot = section->as_table()[std::string(key)];
        // A repeated key overwrites the earlier value, but a table is refused, since overwriting
        // it would drop the whole section.
        if (slot.is_table()) fail(key, "key `" + std::string(key) + "` is already a section");
        slot = ConfigValue::text(std::move(value));
    }

    // Walks a dotted name from the root, creating missing tables on the way, so `[a.b]` yields
    // table `b` inside `a`. Repeating a header reopens the same table and adds to it.
    ConfigValue& open_section(ConfigValue& root, std::string_view header) {
        auto close = header.find(']');
        if (close == std::string_view::npos) fail(header, "a section header lacks its `]`");
        std::string_view tail = trim(header.substr(close + 1));
        if (!tail.empty() && tail[0] != ';' && tail[0] != '#')
            fail(tail, "unexpected text after the section header");
        std::string_view name = trim(header.substr(1, close - 1));
        if (name.empty()) fail(header, "a section name is empty");
        ConfigValue* at = &root;
        int depth = 0;
        while (true) {
            auto dot = name.find('.');
            // Without a dot, npos makes substr take the rest as the last part. Names such as
            // `a..b` or `a.` end up here with an empty part and fail.
            std::string_view part = trim(name.substr(0, dot));
            if (part.empty()) fail(header, "a section name has an empty part");
            if (++depth > kMaxNesting) fail(header, "section names nest too deeply");
            auto& slot = at->as_table()[std::string(part)];
            if (slot.is_null()) slot = ConfigValue::table();
            if (!slot.is_table())
                fail(header, "section [" + std::string(trim(header.substr(1, close - 1))) +
                                 "] conflicts with the key `" + std::string(part) + "`");
            at = &slot;
            if (dot == std::string_view::npos) break;
            name = name.substr(dot + 1);
        }
        return *at;
    }

    // Expects a trimmed view. Unquoted text runs to a comment start, so `a;b ;c` gives `a;b`, and
    // a value that begins with `;` or `#` is empty.
    std::string read_value(std::string_view raw) {
        if (raw.empty()) return {};
        const char quote = raw[0];
        if (quote != '"' && quote != '\'') {
            auto c = comment_start(raw);
            return std::string(trim(raw.substr(0, c)));
        }
        std::string out;
        std::size_t i = 1;
        for (; i < raw.size() && raw[i] != quote; ++i) {
            char c = raw[i];
            // Escapes work only in double quotes; single-quoted text is taken literally. Stepping
            // past the backslash here keeps `\"` from closing the value.
            if (c == '\\' && quote == '"') {
                // A backslash as the last character leaves i at the end, which the check after the
                // loop reports as a missing closing quote.
                if (++i >= raw.size()) break;
                switch (raw[i]) {
                    case 'n':
                        c = '\n';
                        break;
                    case 't':
                        c = '\t';
                        break;
                    case 'r':
                        c = '\r';
                        break;
                    case '\\':
                        c = '\\';
                        break;
                    case '"':
                        c = '"';
                        break;
                    default:
                        // i is on the character after the backslash, so i - 1 makes the error
                        // point at the backslash itself.
                        fail(raw.substr(i - 1), "unknown escape in a quoted value");
                }
            }
            out.push_back(c);
        }
        if (i >= raw.size()) fail(raw, "a quoted value lacks its closing quote");
        std::string_view tail = trim(raw.substr(i + 1));
        if (!tail.empty() && tail[0] != ';' && tail[0] != '#')
            fail(tail, "unexpected text after a quoted value");
        return out;
    }

    std::string_view text_;
    std::string_view line_;
};

}  // namespace

Result<ConfigValue> parse_ini(std::string_view text, const std::string& origin) {
    if (auto bad = first_invalid_utf8(text); bad != std::string_view::npos)
        return make_error(parse_error_message(origin, text, ParseFailure{"invalid UTF-8", bad}));
    try {
        return IniReader(text).read();
    } catch (const ParseFailure& f) {
        return make_error(parse_error_message(origin, text, f));
    }
}

}  // namespace vh::config
