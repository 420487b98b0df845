// The six format readers: what each document becomes, and that malformed
// input turns into an error naming the file (and the place, where known)
// rather than a crash.
#include "config/readers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using vh::Result;
using vh::config::ConfigValue;

namespace {

using Reader = Result<ConfigValue> (*)(std::string_view, const std::string&);

// Comparing the printed form checks value types as well as content: a number prints as 8080 and a
// string as "8080". Object keys print in sorted order, so want lists them sorted even where the
// document does not.
struct Good {
    std::string doc;
    std::string want;  // ConfigValue::describe() of the result
};

struct Bad {
    std::string doc;
    std::string want_in_message;  // e.g. "line 2, column 5"
};

// Runs each document through read and compares the printed tree. Reader is a plain function
// pointer, so one helper serves all the formats as long as each parser keeps the same signature.
// Failures are non-fatal, so one bad case does not hide those after it.
void expect_reads(Reader read, const char* origin, const std::vector<Good>& cases) {
    for (const auto& c : cases) {
        auto r = read(c.doc, origin);
        if (!r) {
            ADD_FAILURE() << origin << ": unexpected error for\n"
                          << c.doc << "\n-> " << r.error().message;
            // r holds an error here, so the r->describe() below must not be reached.
            continue;
        }
        EXPECT_EQ(r->describe(), c.want) << origin << " document:\n" << c.doc;
    }
}

// The reverse of expect_reads: a case passes only if read returns an error whose message holds
// both the origin and the expected fragment. Matching is by substring, so a case can pin an exact
// place or, with just "line", leave the position open.
void expect_fails(Reader read, const char* origin, const std::vector<Bad>& cases) {
    for (const auto& c : cases) {
        auto r = read(c.doc, origin);
        if (r) {
            ADD_FAILURE() << origin << ": accepted\n" << c.doc << "\n-> " << r->describe();
            // An accepted document has no error to look into, so the message checks are skipped
            // and the next case runs.
            continue;
        }
        const std::string& msg = r.error().message;
        EXPECT_NE(msg.find(origin), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.want_in_message), std::string::npos) << "document:\n"
                                                                  << c.doc << "\nmessage: " << msg;
    }
}

// Builds prefix, then depth openers, then depth closers, then suffix. For example nested(3, "[",
// "]", "a = ") gives "a = [[[]]]". The result is balanced, so a refusal comes from the depth and
// not from a missing bracket.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& prefix = "", const std::string& suffix = "") {
    std::string s = prefix;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s + suffix;
}

}  // namespace

// Dotted keys become nested objects, so a.b.c = -3 yields three levels, and 0x10 reads as 16. The
// tree has no date type here: dates and times come out as text. The newline right after an opening
// triple quote is dropped, while the one between line1 and line2 stays.
TEST(TomlReader, ReadsDocuments) {
    expect_reads(vh::config::parse_toml, "t.toml",
                 {
                     {"", "{}"},
                     {"[server]\nport = 8080\nmode = \"active\"\nratio = 1.5\non = true\n",
                      R"({"server": {"mode": "active", "on": true, "port": 8080, "ratio": 1.5}})"},
                     {"[[nut_servers]]\nhost = 'a'\ntags = [\"x\", \"y\"]\n[[nut_servers]]\nhost = "
                      "\"b\"\n",
                      R"({"nut_servers": [{"host": "a", "tags": ["x", "y"]}, {"host": "b"}]})"},
                     {"a.b.c = -3\nd = 0x10\n", R"({"a": {"b": {"c": -3}}, "d": 16})"},
                     {"when = 2024-01-02T03:04:05Z\nday = 2024-01-02\n",
                      R"({"day": "2024-01-02", "when": "2024-01-02T03:04:05Z"})"},
                     {"s = \"\"\"\nline1\nline2\"\"\"\n", R"({"s": "line1\nline2"})"},
                 });
}

// Redefining a table or a key is an error in TOML, unlike the JSON, INI, JSON5 and RON readers,
// where the last value wins. The byte 0xff can never occur in valid UTF-8.
TEST(TomlReader, RefusesMalformed) {
    expect_fails(vh::config::parse_toml, "t.toml",
                 {
                     {"a = 1\nb = \n", "line 2"},
                     {"[x]\na = 1\n[x]\n", "line 3"},
                     {"a = 1\na = 2\n", "line 2"},
                     {"a = \"unterminated\n", "line 1"},
                     {"a = [1, 2\n", "line"},
                     {"a = \"\xff\"\n", "line 1"},
                     // Deeper than the tree allows, and deep enough to break toml++.
                     {nested(200, "[", "]", "a = "), "nest deeper than 128"},
                     {nested(1000, "[", "]", "a = "), "t.toml"},
                 });
    // Depth without brackets: every "a." opens one more table, so the key below has 100001 parts.
    // It is tried both as a key and as a table header, since each form nests, and both must end in
    // an error and not in exhausted stack.
    std::string dotted;
    for (int i = 0; i < 100000; ++i) dotted += "a.";
    expect_fails(vh::config::parse_toml, "t.toml",
                 {{dotted + "b = 1\n", "line 1, column 1"}, {"[" + dotted + "b]\n", "line 1"}});
}

// The big and neg values are 2^64-1 and -2^63, so the tree must hold the full unsigned and signed
// 64-bit ranges without going through a double. 8080.0 stays a float, a repeated key keeps its
// last value, and a leading byte order mark is skipped. 128 nested arrays are the deepest
// accepted; the next test refuses 129.
TEST(JsonReader, ReadsDocuments) {
    expect_reads(vh::config::parse_json, "t.json",
                 {
                     {R"({"a": 1, "b": [true, false, null], "c": {"d": "x\ny"}})",
                      R"({"a": 1, "b": [true, false, null], "c": {"d": "x\ny"}})"},
                     {R"({"big": 18446744073709551615, "neg": -9223372036854775808, "f": 8080.0})",
                      R"({"big": 18446744073709551615, "f": 8080.0, "neg": -9223372036854775808})"},
                     {R"({"a": 1, "a": 2})", R"({"a": 2})"},
                     {"\xEF\xBB\xBF{\"bom\": \"\\u00e9\"}", "{\"bom\": \"\xC3\xA9\"}"},
                     {"[1, [2, [3]]]", "[1, [2, [3]]]"},
                     {nested(128, "[", "]"), nested(128, "[", "]")},
                 });
}

// Strict JSON: the trailing comma, comment and single quotes refused here are accepted by the
// JSON5 reader. Columns count from 1 and point at the offending character: in {"a": 1,} the
// closing brace is column 9. An empty document is an error here, while TOML and INI give {} and
// YAML gives null.
TEST(JsonReader, RefusesMalformed) {
    expect_fails(vh::config::parse_json, "t.json",
                 {
                     {"{\"a\": 1,}", "line 1, column 9"},
                     {"{\n  \"a\" 1\n}", "line 2"},
                     {"", "line 1"},
                     {"// comment\n{}", "line 1"},
                     {"{\"a\": 'x'}", "line 1"},
                     {"{\"a\": \"\xff\"}", "line 1"},
                     {"{} {}", "line 1"},
                     {nested(129, "[", "]"), "nest deeper than 128"},
                     {nested(200000, "[", "]"), "nest deeper than 128"},
                 });
}

// Plain scalars are not typed: 8080, 1.5 and yes all stay strings. Only null is recognised,
// written as ~, as nothing or as a plain null; quoted "null" and '' remain strings. An alias is
// replaced by a full copy of the anchored value, which is why the next test needs a limit on the
// number of values.
TEST(YamlReader, ScalarsStayText) {
    expect_reads(
        vh::config::parse_yaml, "t.yaml",
        {
            {"", "null"},
            {"server:\n  port: 8080\n  mode: \"active\"\n  on: yes\nlist:\n  - a\n  - 1.5\n",
             R"({"list": ["a", "1.5"], "server": {"mode": "active", "on": "yes", "port": "8080"}})"},
            {"a: ~\nb:\nc: null\nd: \"null\"\ne: ''\n",
             R"({"a": null, "b": null, "c": null, "d": "null", "e": ""})"},
            {"{a: [1, 2], b: {c: x}}", R"({"a": ["1", "2"], "b": {"c": "x"}})"},
            {"x: &p {port: 5}\ny: *p\n", R"({"x": {"port": "5"}, "y": {"port": "5"}})"},
            {"text: |\n  two\n  lines\n", R"({"text": "two\nlines\n"})"},
            // Empty documents around the one that counts are no second document.
            {"---\n---\na: 1\n...\n---\n", R"({"a": "1"})"},
            {"---\n# only a comment\n", "null"},
        });
}

TEST(YamlReader, RefusesMalformed) {
    // Nine levels of aliases, each ten times the one before: 10^9 values.
    std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    // The first pass, with c = 'b', writes "b: &b [*a, *a, ...]" with ten aliases, so b expands to
    // 100 x's, c to 1000 and d to 10000. By e the x's alone number 100000, on top of the lists
    // around them, so the limit is passed long before j. The text itself stays tiny, so a check on
    // document size would not catch it.
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string prev(1, static_cast<char>(c - 1));
        // Starting from a std::string makes + c append a character; adding a char to a string
        // literal would move a pointer instead.
        laughs += std::string(1, c) + ": &" + c + " [";
        for (int i = 0; i < 10; ++i) laughs += (i ? ", *" : "*") + prev;
        laughs += "]\n";
    }
    // Several limits are tried here: nesting depth, number of documents and number of expanded
    // values. Each has its own message, so the expected text also shows which limit stopped the
    // document.
    expect_fails(vh::config::parse_yaml, "t.yaml",
                 {
                     {"a: [1, 2\n", "line"},
                     {"a: 1\n b: 2\nc: [\n", "line"},
                     {"a: b: c\n", "line 1"},
                     {"a: 1\n\tb: 2\n", "line 2"},
                     {"a: 1\nb: \xff\n", "line 2, column 4"},
                     {"? [1, 2]\n: x\n", "line 1"},
                     {nested(200, "[", "]", "a: "), "nest deeper than 128"},
                     // Deep enough for the parser's own guard, which says only "bad file".
                     {nested(5000, "[", "]", "a: "), "nest deeper than 128"},
                     {nested(5000, "{a: ", "}"), "nest deeper than 128"},
                     {"---\na: 1\n---\nb: 2\n", "line 4, column 1: holds 2 YAML documents"},
                     {"a: 1\n---\nb: 2\n---\nc: 3\n", "holds 3 YAML documents"},
                     // After this text yaml-cpp reports empty documents without end.
                     {std::string(116, ',') + "--,\nnut_s'rvers:\n  -true &s {host: a, pornut_t",
                      "holds more than 64 YAML documents"},
                     {laughs, "more than 100000 values"},
                 });
}

// Values stay text. A ; or # starts a comment only after white space, so "active ; why" is cut but
// ab#cd;ef is kept whole. Double quotes process escapes and protect comment signs; single quotes
// keep the backslash as it is. Only the first = splits a line, so eq holds "a = b". Dotted
// sections nest, and [a] may follow [a.b] and add to the same object. A section without keys still
// yields an empty object.
TEST(IniReader, ReadsDocuments) {
    expect_reads(
        vh::config::parse_ini, "t.ini",
        {
            {"", "{}"},
            {"top = 1\n[server]\nport = 8080\nmode = active ; why\n# note\n; note\n",
             R"({"server": {"mode": "active", "port": "8080"}, "top": "1"})"},
            {"[emulator]\n", R"({"emulator": {}})"},
            {"[a.b]\nk = v\n[a]\nj = w\n", R"({"a": {"b": {"k": "v"}, "j": "w"}})"},
            {"[s] ; trailing comment\nq = \"a ; b # c\" ; real comment\nr = 'x\\ny'\n"
             "e = \"tab\\there\"\n",
             R"({"s": {"e": "tab\there", "q": "a ; b # c", "r": "x\\ny"}})"},
            {"[s]\nsecret = ab#cd;ef\nempty =\neq = a = b\n  spaced  =  v w  \n",
             R"({"s": {"empty": "", "eq": "a = b", "secret": "ab#cd;ef", "spaced": "v w"}})"},
            {"\xEF\xBB\xBF[s]\r\nk = v\r\nk = w\r\n", R"({"s": {"k": "w"}})"},
            {"[s]\nlong = " + std::string(10000, 'x') + "\n",
             "{\"s\": {\"long\": \"" + std::string(10000, 'x') + "\"}}"},
        });
}

// A name cannot be both a value and a section, and the two conflict cases try it in either order:
// a = 1 before [a], and [a.b] before b = 1 inside [a]. The column is that of the first character
// that does not fit: in k = "x" tail it is the t at column 9.
TEST(IniReader, RefusesMalformed) {
    expect_fails(vh::config::parse_ini, "t.ini",
                 {
                     {"[server\nport = 1\n", "line 1, column 1"},
                     {"[s]\nport = 1\njust words\n", "line 3, column 1"},
                     {"  = value\n", "line 1, column 3"},
                     {"[]\n", "line 1"},
                     {"[a..b]\n", "line 1"},
                     {"[s] x\n", "line 1, column 5"},
                     {"k = \"unclosed\n", "line 1"},
                     {"k = \"x\" tail\n", "line 1, column 9"},
                     {"k = \"\\q\"\n", "line 1"},
                     {"a = 1\n[a]\n", "line 2"},
                     {"[a.b]\n[a]\nb = 1\n", "line 3"},
                     {"k = \xff\n", "line 1, column 5"},
                 });
}

TEST(Json5Reader, ReadsDocuments) {
    expect_reads(
        vh::config::parse_json5, "t.json5",
        {
            {"{a: 1, 'b': 'x', \"c\": [1, 2,], }", R"({"a": 1, "b": "x", "c": [1, 2]})"},
            {"// head\n{/* in */ a /* between */ : 1 // tail\n}\n/* end */", R"({"a": 1})"},
            {"{a: 0x1F, b: -0XfF, c: +7, d: -0, e: 123456789012345678901234567890}",
             R"({"a": 31, "b": -255, "c": 7, "d": 0, "e": 123456789012345678901234567890})"},
            {"{a: .5, b: 5., c: -1.25e2, d: Infinity, e: -Infinity, f: 1E3}",
             R"({"a": 0.5, "b": 5.0, "c": -125.0, "d": inf, "e": -inf, "f": 1000.0})"},
            {R"({a: 'it\'s', b: "tab\tx", c: "\x41\u0042", d: "\"q\"", e: "\u00e9", f: "\uD83D\uDE00", g: "\q\0"})",
             "{\"a\": \"it's\", \"b\": \"tab\\tx\", \"c\": \"AB\", \"d\": \"\\\"q\\\"\", \"e\": "
             "\"\xC3\xA9\", \"f\": \"\xF0\x9F\x98\x80\", \"g\": \"q\\0\"}"},
            {"{a: 'line\\\ncont', b: 'crlf\\\r\nx', c: 'ls\\\xE2\x80\xA8y'}",
             R"({"a": "linecont", "b": "crlfx", "c": "lsy"})"},
            {"{$a_1: 1, _b: 2, \xC3\xBCn\xC3\xAF: 3, \\u0061b: 4, true: 5, null: 6}",
             "{\"$a_1\": 1, \"_b\": 2, \"ab\": 4, \"null\": 6, \"true\": 5, \"\xC3\xBCn\xC3\xAF\": "
             "3}"},
            {"{a: null, b: true, c: false, a: 2}", R"({"a": 2, "b": true, "c": false})"},
            {"\xEF\xBB\xBF\xC2\xA0\t[1,\v\f2]\xE2\x80\xA8", "[1, 2]"},
            {"'top'", R"("top")"},
            {"{a: '\xE2\x80\xA8'}", "{\"a\": \"\xE2\x80\xA8\"}"},
            {nested(128, "[", "]"), nested(128, "[", "]")},
        });
    // NaN is checked by isnan and not by printed text, which holds for either sign and pins no
    // spelling.
    auto nan = vh::config::parse_json5("{n: NaN, m: -NaN}", "t.json5");
    // ASSERT stops the test here, because the lines below dereference the result and an error
    // holds no value.
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->find("n")->as_float()));
    EXPECT_TRUE(std::isnan(nan->find("m")->as_float()));
}

// Unclosed input is reported in two ways: a missing brace at the end of the text, so {a: 1 fails
// at column 6, and an unclosed comment at its opening, column 1. A leading zero followed by a
// digit is refused at that digit, and 3in fails at the i, since a number may not run into a name.
TEST(Json5Reader, RefusesMalformed) {
    expect_fails(vh::config::parse_json5, "t.json5",
                 {
                     {"", "line 1, column 1"},
                     {"{a: 1", "line 1, column 6"},
                     {"{\n  a: 1,\n  b ?\n}", "line 3, column 5"},
                     {"{a: 01}", "line 1, column 6"},
                     {"{a: 'x\n'}", "line 1, column 7"},
                     {"{a: \"\\1\"}", "line 1"},
                     {"{a: \"\\01\"}", "line 1"},
                     {"{a: 1,,}", "line 1, column 7"},
                     {"[1] x", "line 1, column 5"},
                     {"/* unclosed", "line 1, column 1"},
                     {"{a: truex}", "line 1"},
                     {"{a: 0x}", "line 1"},
                     {"{a: 1.2.3}", "line 1"},
                     {"{a: 3in}", "line 1, column 6"},
                     {"{a: .}", "line 1"},
                     {"{a: 1e}", "line 1"},
                     {"{a: \"\\x4\"}", "line 1"},
                     {"{a: \"\\u12\"}", "line 1"},
                     {"{a: undefined}", "line 1, column 5"},
                     {"{'a' 1}", "line 1"},
                     {"{1: 2}", "line 1, column 2"},
                     {"{a: 1}\xff", "line 1, column 7"},
                     {nested(129, "[", "]"), "nest deeper than 128"},
                     {nested(200000, "{a:", "}"), "nest deeper than 128"},
                 });
}

// Type names are dropped: Server(port: 1) becomes an object, Point(1, 2) a list, and a wrapper
// around one value, such as Port(8080) or Some(5), the value itself. None becomes null, a bare
// name such as Active becomes text, and () becomes an empty object. Names that merely begin with
// inf, such as info and infix, must not be read as infinity. A raw string ends only at a quote
// followed by as many # as opened it. In the last case the outer (a: ) plus 127 lists makes
// exactly the 128 levels allowed.
TEST(RonReader, ReadsDocuments) {
    expect_reads(
        vh::config::parse_ron, "t.ron",
        {
            {"(port: 8080, mode: \"active\")", R"({"mode": "active", "port": 8080})"},
            {"Config(\n  server: Server(port: 1,),\n)", R"({"server": {"port": 1}})"},
            {"{\"k\": 1, \"j\": [1, 2,], 3: true}", R"({"3": true, "j": [1, 2], "k": 1})"},
            {"(a: Some(5), b: None, c: Some(\"x\",))", R"({"a": 5, "b": null, "c": "x"})"},
            {"(a: r\"raw \\n\", b: r#\"has \"quote\"\"#, c: r##\"x\"#y\"##)",
             R"({"a": "raw \\n", "b": "has \"quote\"", "c": "x\"#y"})"},
            {"(a: 'c', b: '\\n', c: \"\\u{1F600}\\u00e9\\\"\", d: '\\'', e: \"a\\x41\\/\")",
             "{\"a\": \"c\", \"b\": \"\\n\", \"c\": \"\xF0\x9F\x98\x80\xC3\xA9\\\"\", \"d\": "
             "\"'\", \"e\": \"aA/\"}"},
            {"(a: (1, \"x\"), b: (), c: Named(), d: [()])",
             R"({"a": [1, "x"], "b": {}, "c": {}, "d": [{}]})"},
            {"(a: true, b: false, c: 1_000, d: 0x1F, e: 0b101, f: 0o17, g: -5, h: +6)",
             R"({"a": true, "b": false, "c": 1000, "d": 31, "e": 5, "f": 15, "g": -5, "h": 6})"},
            {"(h: 1.5e2, i: .5, j: 1., k: inf, l: -inf, m: 2E-1, n: 1_0.5)",
             R"({"h": 150.0, "i": 0.5, "j": 1.0, "k": inf, "l": -inf, "m": 0.2, "n": 10.5})"},
            {"/* outer /* inner */ still */ (a: 1) // tail", R"({"a": 1})"},
            {"// c1\n#![enable(implicit_some, "
             "unwrap_newtypes)]\n#![enable(unwrap_variant_newtypes,)]\n(a: 1)",
             R"({"a": 1})"},
            {"(mode: Active, port: Port(8080), p: Point(1, 2), q: Wrapper((x: 1)))",
             R"({"mode": "Active", "p": [1, 2], "port": 8080, "q": {"x": 1}})"},
            {"(r#type: 1, r#a.b: 2)", R"({"a.b": 2, "type": 1})"},
            {"(a: 8080u16, b: 1.5f32, c: 3f64, d: -2i64)",
             R"({"a": 8080, "b": 1.5, "c": 3.0, "d": -2})"},
            {"(s: \"two\nlines\", t: \"joined \\\n     here\")",
             R"({"s": "two\nlines", "t": "joined here"})"},
            {"(a: 1, a: 2, info: 3, inference: infix)",
             R"({"a": 2, "inference": "infix", "info": 3})"},
            {"[1, 2]", "[1, 2]"},
            {nested(127, "[", "]", "(a: ", ")"), "{\"a\": " + nested(127, "[", "]") + "}"},
        });
    // Kept out of the table for the same reason as in the JSON5 test: the check must not depend on
    // how NaN is printed.
    auto nan = vh::config::parse_ron("(n: NaN, m: -NaN)", "t.ron");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->find("n")->as_float()));
    EXPECT_TRUE(std::isnan(nan->find("m")->as_float()));
}

TEST(RonReader, RefusesMalformed) {
    expect_fails(vh::config::parse_ron, "t.ron",
                 {
                     {"", "line 1, column 1"},
                     {"(a: 1", "line 1, column 6"},
                     {"(\n  a 1)", "line 2, column 5"},
                     {"(a: \"x)", "line 1, column 5"},
                     {"/* /* */ (a: 1)", "line 1, column 1"},
                     {"(a: 'ab')", "line 1, column 5"},
                     {"(a: '')", "line 1, column 5"},
                     {"(a: Some 5)", "line 1, column 10"},
                     {"(a: \"\\q\")", "line 1"},
                     {"(a: \"\\u{110000}\")", "line 1"},
                     {"(a: 1, 5)", "line 1, column 8"},
                     {"{[1]: 2}", "line 1, column 2"},
                     {"(a: 1) (b: 2)", "line 1, column 8"},
                     {"(a: 0x)", "line 1, column 5"},
                     {"(a: 0xFFFFFFFFFFFFFFFFF)", "line 1, column 5"},
                     {"(a: 1.5u8)", "line 1"},
                     {"(a: 12abc)", "line 1, column 7"},
                     {"(a: -_1)", "line 1, column 6"},
                     {"(a: r\"open)", "line 1, column 5"},
                     {"#![deny(x)]\n(a: 1)", "line 1"},
                     {"(a: @)", "line 1, column 5"},
                     {"(a: 1)\xc3", "line 1, column 7"},
                     {nested(129, "[", "]"), "nest deeper than 128"},
                     {nested(200000, "(a:", ")"), "nest deeper than 128"},
                     {nested(200000, "Some(", ")"), "nest deeper than 128"},
                     {nested(200000, "/*", "*/", "", "()"), "t.ron"},
                 });
}
