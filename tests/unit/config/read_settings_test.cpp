// Reading the merged tree into Settings: the value conversions, required
// keys, defaults and the wording that names the key and its source.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "config/loader.hpp"
#include "config/readers.hpp"

using vh::config::ConfigValue;

namespace {

ConfigValue text(const char* s) {
    return ConfigValue::text(s);
}

// Defaults merged with a JSON5 document, as the loader would merge them.
vh::Result<vh::Settings> read_json5(const std::string& doc) {
    auto parsed = vh::config::parse_json5(doc, "doc.json5");
    if (!parsed) return parsed.take_error();
    ConfigValue tree = vh::config::defaults_layer();
    ConfigValue layer = std::move(parsed).value();
    vh::config::drop_null_members(layer);
    layer.set_origin("doc.json5");
    vh::config::merge_into(tree, std::move(layer));
    return vh::config::read_settings(tree);
}

}  // namespace

TEST(Conversions, Unsigned) {
    const std::uint64_t u64 = std::numeric_limits<std::uint64_t>::max();
    struct Row {
        ConfigValue in;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    } rows[] = {
        {ConfigValue::integer(8080), 65535, 8080},
        {ConfigValue::integer(0), 65535, 0},
        {ConfigValue::integer(65535), 65535, 65535},
        {ConfigValue::integer(65536), 65535, {}},
        {ConfigValue::integer(-1), u64, {}},
        {ConfigValue::integer_text("18446744073709551615"), u64, u64},
        {ConfigValue::integer_text("18446744073709551616"), u64, {}},
        {ConfigValue::floating(8080.0), 65535, 8080},
        {ConfigValue::floating(80.5), 65535, {}},
        {ConfigValue::floating(-1.0), u64, {}},
        {ConfigValue::floating(1e20), u64, {}},
        {ConfigValue::floating(HUGE_VAL), u64, {}},
        {ConfigValue::floating(std::nan("")), u64, {}},
        {text("8080"), 65535, 8080},
        {text("+12"), 65535, 12},
        {text("007"), 65535, 7},
        {text("-0"), 65535, 0},
        {text("-5"), u64, {}},
        {text("70000"), 65535, {}},
        {text("8080.0"), 65535, 8080},
        {text("1e3"), 65535, 1000},
        {text("2.5"), u64, {}},
        {text("abc"), 65535, {}},
        {text(""), 65535, {}},
        {text(" 80"), 65535, {}},
        // Hexadecimal as TOML and JSON5 write it, and as YAML's core schema does.
        {text("0x50"), 65535, 80},
        {text("0X1f90"), 65535, 8080},
        {text("0xFFFFFFFFFFFFFFFF"), u64, u64},
        {text("0x10000"), 65535, {}},
        {text("0x10000000000000000"), u64, {}},
        {text("0x"), 65535, {}},
        {text("-0x5"), u64, {}},
        {text("0x5g"), u64, {}},
        {text("0b101"), u64, {}},
        {text("99999999999999999999999"), u64, {}},
        {ConfigValue::boolean(true), 65535, {}},
        {ConfigValue::list(), 65535, {}},
        {ConfigValue::table(), 65535, {}},
    };
    for (const auto& r : rows) {
        auto got = vh::config::to_unsigned(r.in, r.max);
        ASSERT_EQ(got.ok(), r.want.has_value())
            << r.in.describe() << " -> " << (got ? std::to_string(*got) : got.error().message);
        if (got) {
            EXPECT_EQ(*got, *r.want) << r.in.describe();
        }
    }
}

TEST(Conversions, Boolean) {
    struct Row {
        ConfigValue in;
        std::optional<bool> want;
    } rows[] = {
        {ConfigValue::boolean(true), true},
        {ConfigValue::boolean(false), false},
        {text("true"), true},
        {text("TRUE"), true},
        {text("On"), true},
        {text("yes"), true},
        {text("1"), true},
        {text("false"), false},
        {text("oFF"), false},
        {text("NO"), false},
        {text("0"), false},
        {ConfigValue::integer(1), true},
        {ConfigValue::integer(0), false},
        {ConfigValue::integer(2), {}},
        {text("y"), {}},
        {text("enabled"), {}},
        {text(""), {}},
        {text(" true"), {}},
        {ConfigValue::floating(1.0), {}},
        {ConfigValue::list(), {}},
    };
    for (const auto& r : rows) {
        auto got = vh::config::to_bool(r.in);
        ASSERT_EQ(got.ok(), r.want.has_value()) << r.in.describe();
        if (got) {
            EXPECT_EQ(*got, *r.want) << r.in.describe();
        }
    }
}

TEST(Conversions, Text) {
    struct Row {
        ConfigValue in;
        std::optional<std::string> want;
    } rows[] = {
        {text("pw"), "pw"},
        {text(""), ""},
        {ConfigValue::integer(1234), "1234"},
        {ConfigValue::integer_text("-0012"), "-12"},
        {ConfigValue::floating(1.5), "1.5"},
        {ConfigValue::boolean(false), "false"},
        {ConfigValue::list({text("a")}), {}},
        {ConfigValue::table(), {}},
        {ConfigValue::null(), {}},
    };
    for (const auto& r : rows) {
        auto got = vh::config::to_text(r.in);
        ASSERT_EQ(got.ok(), r.want.has_value()) << r.in.describe();
        if (got) {
            EXPECT_EQ(*got, *r.want) << r.in.describe();
        }
    }
}

TEST(ReadSettings, FullRecordAndDefaults) {
    auto s = read_json5(R"({
        server: {port: 9000, mode: 'active', poll_interval: '30', api_secret: 1234,
                 upstream_connect_timeout_ms: 250, upstream_read_timeout_ms: '750', extra: [1],
                 state_dir: '/srv/vh', site: 'Zürich "HQ"'},
        nut_servers: [
            {host: 'a', port: '3493', username: 'u', password: 'p', tags: ['x', 7], more: {}},
            {host: 'b', port: 3494},
        ],
        emulator: {virtual_ups: [{name: 'v', tag: 'x', description: 'd', strict: 'yes'},
                                 {name: 'w', tag: 'y'}],
                   password: 'ep',
                   users: [{name: 'mon1', password: 's1', upsmon: 'Primary',
                            actions: ['set', 'Fsd'], instcmds: ['ALL', 'test.battery.start']},
                           {name: 'mon2', password: 2, upsmon: 'slave'},
                           {name: 'viewer', password: ''}]},
        logging: {enabled: 'on'},
        history: {enabled: 'no', variables: ['ups.load'], raw_hours: 2, max_size_mb: '64',
                  maintenance_interval: 7},
        unknown_section: {anything: 'goes'},
    })");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->server.port, 9000);
    EXPECT_EQ(s->server.mode, "active");
    EXPECT_EQ(s->server.poll_interval, 30u);
    EXPECT_EQ(s->server.poll_interval_alert, 2u);
    EXPECT_EQ(s->server.api_secret, "1234");
    EXPECT_EQ(s->server.upstream_connect_timeout_ms, 250u);
    EXPECT_EQ(s->server.upstream_read_timeout_ms, 750u);
    EXPECT_EQ(s->server.state_dir, "/srv/vh");
    EXPECT_EQ(s->server.site, "Zürich \"HQ\"");
    EXPECT_FALSE(s->history.enabled);
    EXPECT_EQ(s->history.variables, std::vector<std::string>{"ups.load"});
    EXPECT_EQ(s->history.raw_hours, 2u);
    EXPECT_EQ(s->history.minute_days, 30u);
    EXPECT_EQ(s->history.max_size_mb, 64u);
    EXPECT_EQ(s->history.maintenance_interval, 7u);
    ASSERT_EQ(s->nut_servers.size(), 2u);
    EXPECT_EQ(s->nut_servers[0].host, "a");
    EXPECT_EQ(s->nut_servers[0].port, 3493);
    EXPECT_EQ(s->nut_servers[0].username, "u");
    EXPECT_EQ(s->nut_servers[0].password, "p");
    EXPECT_EQ(s->nut_servers[0].tags, (std::vector<std::string>{"x", "7"}));
    EXPECT_EQ(s->nut_servers[1].port, 3494);
    EXPECT_FALSE(s->nut_servers[1].username);
    EXPECT_FALSE(s->nut_servers[1].password);
    EXPECT_FALSE(s->nut_servers[1].tags);
    ASSERT_TRUE(s->emulator);
    EXPECT_EQ(s->emulator->port, 3493);
    ASSERT_EQ(s->emulator->virtual_ups.size(), 2u);
    EXPECT_EQ(s->emulator->virtual_ups[0].description, "d");
    EXPECT_TRUE(s->emulator->virtual_ups[0].strict);
    EXPECT_FALSE(s->emulator->virtual_ups[1].strict);
    EXPECT_FALSE(s->emulator->virtual_ups[1].description);
    EXPECT_FALSE(s->emulator->username);
    EXPECT_EQ(s->emulator->password, "ep");
    ASSERT_EQ(s->emulator->users.size(), 3u);
    const auto& u = s->emulator->users;
    EXPECT_EQ(u[0].name, "mon1");
    EXPECT_EQ(u[0].password, "s1");
    EXPECT_EQ(u[0].upsmon, vh::UpsmonRole::primary);
    EXPECT_EQ(u[0].actions, (std::vector<std::string>{"SET", "FSD"}));
    // Command names keep their case; only action words are not case sensitive.
    EXPECT_EQ(u[0].instcmds, (std::vector<std::string>{"ALL", "test.battery.start"}));
    EXPECT_EQ(u[1].password, "2");
    EXPECT_EQ(u[1].upsmon, vh::UpsmonRole::secondary);
    EXPECT_EQ(u[2].upsmon, vh::UpsmonRole::none);
    EXPECT_TRUE(u[2].actions.empty() && u[2].instcmds.empty());
    ASSERT_TRUE(s->logging);
    EXPECT_TRUE(s->logging->enabled);
    EXPECT_EQ(s->logging->dir, "logs");
    EXPECT_EQ(s->logging->file, "volthaven.log");
}

TEST(ReadSettings, EmptyListsTablesAndZeroes) {
    auto s = read_json5("{server: {port: 0, poll_interval: 0}, nut_servers: [], emulator: {}}");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->server.port, 0);
    EXPECT_EQ(s->server.poll_interval, 1u);  // see DurationsOutsideTheirRange
    EXPECT_TRUE(s->nut_servers.empty());
    ASSERT_TRUE(s->emulator);
    EXPECT_EQ(s->emulator->port, 3493);
    EXPECT_TRUE(s->emulator->virtual_ups.empty());
    EXPECT_FALSE(s->emulator->username);
    EXPECT_EQ(s->emulator->max_connections, 1024u);
    EXPECT_EQ(s->emulator->max_connections_per_address, 0u);  // half the cap
    EXPECT_FALSE(s->logging);
    // A null means "not given": it neither sets nor clears a key.
    auto n = read_json5("{server: {api_secret: null, mode: null}, nut_servers: [], logging: null}");
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_FALSE(n->server.api_secret);
    EXPECT_EQ(n->server.mode, "passive");
    EXPECT_FALSE(n->logging);
}

TEST(ReadSettings, TlsSettings) {
    // Absent: no TLS anywhere, as before.
    auto plain = read_json5("{nut_servers: [{host: 'a', port: 1}], emulator: {}}");
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->server.tls);
    EXPECT_FALSE(plain->emulator->tls);
    EXPECT_EQ(plain->nut_servers[0].starttls, "off");
    EXPECT_FALSE(plain->nut_servers[0].tls_ca_file);
    EXPECT_FALSE(plain->nut_servers[0].tls_fingerprint);

    auto s = read_json5(R"({
        server: {tls: {cert_file: 'c.pem', key_file: 'k.pem', plain_loopback_port: '8081'}},
        nut_servers: [{host: 'a', port: 1, starttls: 'require', tls_ca_file: 'ca.pem',
                       tls_fingerprint: 'AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89'},
                      {host: 'b', port: 2, starttls: 'try'}],
        emulator: {tls: {cert_file: 'e.pem', key_file: 'e.key', require_for_login: 'yes',
                         handshake_timeout_ms: 500}},
    })");
    ASSERT_TRUE(s) << s.error().message;
    ASSERT_TRUE(s->server.tls);
    EXPECT_EQ(s->server.tls->cert_file, "c.pem");
    EXPECT_EQ(s->server.tls->key_file, "k.pem");
    EXPECT_EQ(s->server.tls->plain_loopback_port, 8081);
    EXPECT_EQ(s->server.tls->handshake_timeout_ms, 10000u);
    EXPECT_EQ(s->nut_servers[0].starttls, "require");
    EXPECT_EQ(s->nut_servers[0].tls_ca_file, "ca.pem");
    // Colons and letter case as tools print them; kept as plain lower-case hex.
    EXPECT_EQ(s->nut_servers[0].tls_fingerprint,
              "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(s->nut_servers[1].starttls, "try");
    ASSERT_TRUE(s->emulator->tls);
    EXPECT_EQ(s->emulator->tls->cert_file, "e.pem");
    EXPECT_TRUE(s->emulator->tls->require_for_login);
    EXPECT_EQ(s->emulator->tls->handshake_timeout_ms, 500u);
    EXPECT_TRUE(s->notices.empty());

    // A pinned certificate makes STARTTLS required whatever `starttls` says,
    // with a notice; port 0 (any free port) clashes with nothing.
    const std::string pin(64, 'a');
    for (const std::string mode : {"", "starttls: 'off', ", "starttls: 'try', "}) {
        auto pinned = read_json5(
            "{server: {port: 0}, emulator: {port: 0}, nut_servers: "
            "[{host: 'a', port: 1, " +
            mode + "tls_fingerprint: '" + pin + "'}]}");
        ASSERT_TRUE(pinned) << pinned.error().message;
        EXPECT_EQ(pinned->nut_servers[0].starttls, "require") << mode;
        ASSERT_EQ(pinned->notices.size(), 1u) << mode;
        EXPECT_NE(pinned->notices[0].find("`nut_servers[0].tls_fingerprint` is pinned, so STARTTLS "
                                          "is required"),
                  std::string::npos)
            << pinned->notices[0];
    }
}

TEST(ReadSettings, FailuresNameTheKeyAndSource) {
    struct Row {
        std::string doc;
        std::vector<std::string> want_in_message;
    } rows[] = {
        {"{}", {"missing field `nut_servers`"}},
        {"{nut_servers: [{host: 'a', port: 1}, {port: 2}]}",
         {"missing field `host`", "`nut_servers[1]`", "doc.json5"}},
        {"{nut_servers: [{host: 'a'}]}", {"missing field `port`", "`nut_servers[0]`"}},
        {"{nut_servers: [], emulator: {virtual_ups: [{tag: 't'}]}}",
         {"missing field `name`", "`emulator.virtual_ups[0]`"}},
        {"{nut_servers: [], emulator: {virtual_ups: [{name: 'n'}]}}", {"missing field `tag`"}},
        {"{nut_servers: [], logging: {dir: '/tmp'}}", {"missing field `enabled`", "`logging`"}},
        {"{nut_servers: [], server: {port: 65536}}",
         {"`server.port`", "doc.json5", "out of range (0 to 65535)"}},
        {"{nut_servers: [], server: {port: '80x'}}", {"`server.port`", "\"80x\" is not a number"}},
        {"{nut_servers: [], server: {poll_interval: -1}}", {"`server.poll_interval`", "negative"}},
        {"{nut_servers: [], server: {poll_interval_alert: '-3'}}",
         {"`server.poll_interval_alert`", "negative"}},
        {"{nut_servers: [], server: {upstream_read_timeout_ms: 1.5}}",
         {"`server.upstream_read_timeout_ms`", "not a whole number"}},
        {"{nut_servers: [], logging: {enabled: 'maybe'}}", {"`logging.enabled`", "not a boolean"}},
        {"{nut_servers: [], server: {state_dir: ''}}", {"`server.state_dir`", "must not be empty"}},
        {"{nut_servers: [], server: {site: ''}}", {"`server.site`", "must not be empty"}},
        {"{nut_servers: [], server: {site: ['a']}}", {"`server.site`", "expected text"}},
        {"{nut_servers: [], history: {retention_days: 0}}",
         {"`history.retention_days`", "must be at least 1"}},
        {"{nut_servers: [], history: {variables: 'ups.load'}}",
         {"`history.variables`", "expected a list"}},
        {"{nut_servers: [], notify: {targets: [{url: 'http://a/'}]}}",
         {"missing field `name`", "`notify.targets[0]`"}},
        {"{nut_servers: [], notify: {targets: [{name: 'n'}]}}", {"missing field `url`"}},
        {"{nut_servers: [], notify: {targets: [{name: 'n', url: 'http://a/', kinds: 'x'}]}}",
         {"`notify.targets[0].kinds`", "expected a list"}},
        {"{nut_servers: [], notify: {targets: [{name: 'n', url: 'http://a/', timeout_ms: 0}]}}",
         {"`notify.targets[0].timeout_ms`", "at least 1"}},
        {"{nut_servers: [], notify: {max_attempts: 0}}", {"`notify.max_attempts`", "at least 1"}},
        {"{nut_servers: [], notify: {retry_initial_ms: 5000, retry_max_ms: 10}}",
         {"`notify.retry_max_ms`", "must not be below"}},
        {"{nut_servers: [], emulator: {virtual_ups: [{name: 'n', tag: 't', strict: 2}]}}",
         {"`emulator.virtual_ups[0].strict`"}},
        {"{nut_servers: {host: 'a', port: 1}}",
         {"`nut_servers`", "expected a list, found a table"}},
        {"{nut_servers: 'a'}", {"`nut_servers`", "expected a list, found text"}},
        {"{nut_servers: [{host: 'a', port: 1, tags: 'x'}]}",
         {"`nut_servers[0].tags`", "expected a list"}},
        {"{nut_servers: [{host: 'a', port: 1, tags: [['x']]}]}", {"`nut_servers[0].tags[0]`"}},
        {"{nut_servers: ['a']}", {"`nut_servers[0]`", "expected a table"}},
        {"{nut_servers: [null]}", {"`nut_servers[0]`", "expected a table"}},
        {"{nut_servers: [{host: ['a'], port: 1}]}", {"`nut_servers[0].host`", "expected text"}},
        {"{nut_servers: [], emulator: 'on'}", {"`emulator`", "expected a table"}},
        {"{nut_servers: [], emulator: {max_connections: 0}}",
         {"`emulator.max_connections`", "must be at least 1"}},
        {"{nut_servers: [], emulator: {max_connections: 1000001}}",
         {"`emulator.max_connections`", "out of range (0 to 1000000)"}},
        {"{nut_servers: [], emulator: {max_connections_per_address: 0}}",
         {"`emulator.max_connections_per_address`", "must be at least 1"}},
        {"{nut_servers: [], emulator: {max_connections_per_address: 1000001}}",
         {"`emulator.max_connections_per_address`", "out of range (0 to 1000000)"}},
        {"{nut_servers: [], emulator: {max_connections: 'many'}}",
         {"`emulator.max_connections`", "not a number"}},
        {"{nut_servers: [], emulator: {virtual_ups: {name: 'n', tag: 't'}}}",
         {"`emulator.virtual_ups`", "expected a list"}},
        {"{nut_servers: [], emulator: {users: {name: 'n', password: 'p'}}}",
         {"`emulator.users`", "expected a list"}},
        {"{nut_servers: [], emulator: {users: [{password: 'p'}]}}",
         {"missing field `name`", "`emulator.users[0]`"}},
        {"{nut_servers: [], emulator: {users: [{name: 'n'}]}}", {"missing field `password`"}},
        {"{nut_servers: [], emulator: {users: [{name: '', password: 'p'}]}}",
         {"`emulator.users[0].name`", "must not be empty"}},
        {"{nut_servers: [], emulator: {users: [{name: 'n', password: 'p'}, "
         "{name: 'n', password: 'q'}]}}",
         {"`emulator.users[1].name`", "listed twice"}},
        {"{nut_servers: [], emulator: {username: 'n', users: [{name: 'n', password: 'p'}]}}",
         {"`emulator.users`", "is also `emulator.username`"}},
        {"{nut_servers: [], emulator: {users: [{name: 'n', password: 'p', upsmon: 'boss'}]}}",
         {"`emulator.users[0].upsmon`", "not a role"}},
        {"{nut_servers: [], emulator: {users: [{name: 'n', password: 'p', actions: 'SET'}]}}",
         {"`emulator.users[0].actions`", "expected a list"}},
        {"{nut_servers: [], server: 'x'}", {"`server`", "expected a table"}},
        {"{nut_servers: [], server: {mode: {}}}", {"`server.mode`", "expected text"}},
        {"{nut_servers: [], server: {tls: {cert_file: 'c'}}}",
         {"missing field `key_file`", "`server.tls`"}},
        {"{nut_servers: [], server: {tls: {cert_file: 'c', key_file: 'k', handshake_timeout_ms: "
         "0}}}",
         {"`server.tls.handshake_timeout_ms`", "out of range"}},
        {"{nut_servers: [], emulator: {tls: {key_file: 'k'}}}",
         {"missing field `cert_file`", "`emulator.tls`"}},
        {"{nut_servers: [{host: 'a', port: 1, starttls: 'yes'}]}",
         {"`nut_servers[0].starttls`", "\"yes\" is not one of off, try, require"}},
        // Pinned names: valid UPS names, no two units on one name, no unit
        // on two names.
        {"{nut_servers: [{host: 'a', port: 1, names: ['x']}]}",
         {"`nut_servers[0].names`", "expected a table"}},
        {"{nut_servers: [{host: 'a', port: 1, names: {u: '-u'}}]}",
         {"`nut_servers[0].names.u`", "not a valid UPS name"}},
        {"{nut_servers: [{host: 'a', port: 1, names: {u: 'a b'}}]}",
         {"`nut_servers[0].names.u`", "not a valid UPS name"}},
        {"{nut_servers: [{host: 'a', port: 1, names: {u: '" + std::string(65, 'x') + "'}}]}",
         {"`nut_servers[0].names.u`", "not a valid UPS name"}},
        {"{nut_servers: [{host: 'a', port: 1, names: {u: 'x', v: 'x'}}]}",
         {"`nut_servers[0].names.v`", "\"x\" is pinned to nut_servers[0].names.u too"}},
        {"{nut_servers: [{host: 'a', port: 1, names: {u: 'x'}}, "
         "{host: 'b', port: 1, names: {u: 'x'}}]}",
         {"`nut_servers[1].names.u`", "\"x\" is pinned to nut_servers[0].names.u too"}},
        {"{nut_servers: [{host: 'a', port: 1, names: {u: 'x'}}, "
         "{host: 'a', port: 1, names: {u: 'y'}}]}",
         {"`nut_servers[1].names.u`", "the same unit is pinned to \"x\""}},
        // Caps: at least one unit and a page of bytes, at most their limits.
        {"{nut_servers: [{host: 'a', port: 1, max_units: 0}]}",
         {"`nut_servers[0].max_units`", "must be at least 1"}},
        {"{nut_servers: [{host: 'a', port: 1, max_units: 100001}]}",
         {"`nut_servers[0].max_units`"}},
        {"{nut_servers: [{host: 'a', port: 1, max_cache_bytes: 4095}]}",
         {"`nut_servers[0].max_cache_bytes`", "must be at least 4096"}},
        {"{nut_servers: [{host: 'a', port: 1, max_cache_bytes: -1}]}",
         {"`nut_servers[0].max_cache_bytes`"}},
        {"{nut_servers: [{host: 'a', port: 1, tls_fingerprint: 'ab:cd'}]}",
         {"`nut_servers[0].tls_fingerprint`", "not a SHA-256 fingerprint"}},
        {"{nut_servers: [{host: 'a', port: 1, tls_fingerprint: '" + std::string(63, 'a') + "g'}]}",
         {"`nut_servers[0].tls_fingerprint`", "not a SHA-256 fingerprint"}},
        // Two listeners on one port: the second could never listen.
        {"{nut_servers: [], server: {port: 8080, tls: {cert_file: 'c', key_file: 'k', "
         "plain_loopback_port: 8080}}}",
         {"`server.tls.plain_loopback_port` from doc.json5",
          "8080 is already the port of `server.port`"}},
        {"{nut_servers: [], server: {port: 3493}, emulator: {}}",
         {"`emulator.port`", "3493 is already the port of `server.port`"}},
        {"{nut_servers: [], server: {port: 1, tls: {cert_file: 'c', key_file: 'k', "
         "plain_loopback_port: 2}}, emulator: {port: 2}}",
         {"`emulator.port` from doc.json5",
          "2 is already the port of `server.tls.plain_loopback_port`"}},
    };
    for (const auto& r : rows) {
        auto s = read_json5(r.doc);
        if (s) {
            ADD_FAILURE() << "accepted: " << r.doc;
            continue;
        }
        for (const auto& part : r.want_in_message)
            EXPECT_NE(s.error().message.find(part), std::string::npos)
                << r.doc << "\nmessage: " << s.error().message << "\nlacks: " << part;
    }
}

TEST(ReadSettings, DurationsOutsideTheirRange) {
    // Intervals are moved into 1 s .. 1 year with a notice; a time limit of 0
    // is refused and one above a day is lowered to a day.
    struct Row {
        const char* server;  // members of the server table
        std::optional<std::uint64_t> interval, alert, connect_ms, read_ms;
        std::vector<std::string> want;  // in the error message, or in the notices
    } rows[] = {
        {"poll_interval: 10, poll_interval_alert: 2", 10, 2, 5000, 10000, {}},
        {"poll_interval: 1, poll_interval_alert: 31536000", 1, 31536000, {}, {}, {}},
        {"poll_interval: 0",
         1,
         2,
         {},
         {},
         {"`server.poll_interval` = 0 from doc.json5", "using 1"}},
        {"poll_interval_alert: '0'", 10, 1, {}, {}, {"`server.poll_interval_alert` = 0"}},
        {"poll_interval: 9223372037",
         31536000,
         2,
         {},
         {},
         {"9223372037", "outside the accepted range (1 to 31536000 seconds); using 31536000"}},
        {"poll_interval_alert: '18446744073709551615'", 10, 31536000, {}, {}, {"using 31536000"}},
        {"upstream_connect_timeout_ms: 1, upstream_read_timeout_ms: 86400000",
         {},
         {},
         1,
         86400000,
         {}},
        {"upstream_read_timeout_ms: 9223372036854",
         {},
         {},
         {},
         86400000,
         {"`server.upstream_read_timeout_ms` = 9223372036854", "using 86400000"}},
        {"upstream_connect_timeout_ms: 0",
         {},
         {},
         {},
         {},
         {"`server.upstream_connect_timeout_ms` from doc.json5: 0 is out of range (1 to 86400000 "
          "ms"}},
        {"upstream_read_timeout_ms: '0'", {}, {}, {}, {}, {"`server.upstream_read_timeout_ms`"}},
    };
    for (const auto& r : rows) {
        const std::string doc = std::string("{nut_servers: [], server: {") + r.server + "}}";
        auto s = read_json5(doc);
        const bool refused = !r.interval && !r.alert && !r.connect_ms && !r.read_ms;
        ASSERT_EQ(s.ok(), !refused) << doc << " -> " << (s ? "accepted" : s.error().message);
        std::string said;
        if (s) {
            if (r.interval) {
                EXPECT_EQ(s->server.poll_interval, *r.interval) << doc;
            }
            if (r.alert) {
                EXPECT_EQ(s->server.poll_interval_alert, *r.alert) << doc;
            }
            if (r.connect_ms) {
                EXPECT_EQ(s->server.upstream_connect_timeout_ms, *r.connect_ms) << doc;
            }
            if (r.read_ms) {
                EXPECT_EQ(s->server.upstream_read_timeout_ms, *r.read_ms) << doc;
            }
            EXPECT_EQ(s->notices.size(), r.want.empty() ? 0u : 1u) << doc;
            for (const auto& n : s->notices) said += n + "\n";
        } else {
            said = s.error().message;
        }
        for (const auto& part : r.want)
            EXPECT_NE(said.find(part), std::string::npos)
                << doc << "\nsaid: " << said << "\nlacks: " << part;
    }
}

TEST(IndividualVariables, ReplaceAfterReading) {
    using Vars = std::map<std::string, std::string>;
    struct Row {
        Vars vars;
        std::vector<std::pair<std::string, std::uint16_t>> want_servers;  // host, port
        std::optional<std::string> want_user, want_pass;
    } rows[] = {
        {{}, {{"a", 1}, {"b", 2}, {"c", 3}}, {}, {}},
        {{{"VHN_NUT_HOST", "10.0.0.9"}}, {{"10.0.0.9", 3493}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "3500"}}, {{"h", 3500}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "+3501"}}, {{"h", 3501}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "letters"}}, {{"h", 3493}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "65536"}}, {{"h", 3493}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "99999999999"}}, {{"h", 3493}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", ""}}, {{"h", 3493}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "-1"}}, {{"h", 3493}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_PORT", "0"}}, {{"h", 0}}, {}, {}},
        {{{"VHN_NUT_HOST", "h"}, {"VHN_NUT_USER", "u"}, {"VHN_NUT_PASS", ""}},
         {{"h", 3493}},
         "u",
         ""},
        // Without the host the other three are not even read.
        {{{"VHN_NUT_PORT", "1"}, {"VHN_NUT_USER", "u"}, {"VHN_NUT_PASS", "p"}},
         {{"a", 1}, {"b", 2}, {"c", 3}},
         {},
         {}},
    };
    for (const auto& r : rows) {
        vh::Settings s;
        for (auto [host, port] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
            vh::NutServerSettings n;
            n.host = host;
            n.port = static_cast<std::uint16_t>(port);
            n.tags = std::vector<std::string>{"t"};
            s.nut_servers.push_back(n);
        }
        vh::config::apply_individual_variables(s,
                                               [&](const char* name) -> std::optional<std::string> {
                                                   auto it = r.vars.find(name);
                                                   if (it == r.vars.end()) return std::nullopt;
                                                   return it->second;
                                               });
        ASSERT_EQ(s.nut_servers.size(), r.want_servers.size());
        for (std::size_t i = 0; i < s.nut_servers.size(); ++i) {
            EXPECT_EQ(s.nut_servers[i].host, r.want_servers[i].first);
            EXPECT_EQ(s.nut_servers[i].port, r.want_servers[i].second);
        }
        if (r.vars.count("VHN_NUT_HOST")) {
            EXPECT_EQ(s.nut_servers[0].username, r.want_user);
            EXPECT_EQ(s.nut_servers[0].password, r.want_pass);
            EXPECT_FALSE(s.nut_servers[0].tags);
        }
    }
}

TEST(IndividualVariables, ModeAndSecretAreTakenVerbatim) {
    vh::Settings s;
    std::map<std::string, std::string> vars{{"VHN_MODE", "ACTIVE"}, {"VHN_API_SECRET", ""}};
    vh::config::apply_individual_variables(s, [&](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    });
    EXPECT_EQ(s.server.mode, "ACTIVE");
    EXPECT_EQ(s.server.api_secret, "");  // present, though empty
}

TEST(ReadSettings, PinnedNames) {
    // One server configured twice may repeat its pins: the same unit, the
    // same name.
    auto s = read_json5(
        "{nut_servers: [{host: 'a', port: 1, names: {ups1: 'site-a.ups1', 'ü': 'u2'}}, "
        "{host: 'a', port: 1, names: {ups1: 'site-a.ups1'}}, {host: 'b', port: 2}]}");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->nut_servers[0].names,
              (std::map<std::string, std::string>{{"ups1", "site-a.ups1"}, {"ü", "u2"}}));
    EXPECT_TRUE(s->nut_servers[2].names.empty());
}

TEST(ReadSettings, ServerCaps) {
    auto s = read_json5(
        "{nut_servers: [{host: 'a', port: 1, max_units: 1, max_cache_bytes: 4096}, "
        "{host: 'b', port: 2, max_units: 100000, max_cache_bytes: 68719476736}, "
        "{host: 'c', port: 3}]}");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->nut_servers[0].max_units, 1u);
    EXPECT_EQ(s->nut_servers[0].max_cache_bytes, 4096u);
    EXPECT_EQ(s->nut_servers[1].max_units, vh::kMaxUnitsLimit);
    EXPECT_EQ(s->nut_servers[1].max_cache_bytes, vh::kMaxCacheBytesLimit);
    EXPECT_EQ(s->nut_servers[2].max_units, vh::kMaxUnitsDefault);
    EXPECT_EQ(s->nut_servers[2].max_cache_bytes, vh::kMaxCacheBytesDefault);
}
