// describe_settings: the --check-config output must be TOML that reads back
// to the same settings (so nothing is lost or mis-escaped on the way), with
// every password and the API secret replaced by the mask.
#include "config/describe.hpp"

#include <gtest/gtest.h>

#include "config/loader.hpp"

namespace {

using vh::Settings;

// Parses the text as TOML and reads Settings from it. A failure at either step is recorded
// together with the text and yields default Settings, so the caller's comparison still runs and
// reports its own differences.
Settings read_back(const std::string& text) {
    auto tree = vh::config::parse_document(vh::config::FileFormat::Toml, text, "described");
    EXPECT_TRUE(tree) << (tree ? "" : tree.error().message) << "\n" << text;
    // EXPECT_TRUE records a failure but does not leave the function, so a failed parse must be
    // caught before the tree is dereferenced.
    if (!tree) return {};
    auto settings = vh::config::read_settings(*tree);
    EXPECT_TRUE(settings) << (settings ? "" : settings.error().message) << "\n" << text;
    return settings ? std::move(settings).value() : Settings{};
}

// Field by field; every secret that is set must come back as the mask.
void expect_same_masked(const Settings& original, const Settings& described) {
    // What a secret must look like after the round trip: the mask if it was set, still unset if it
    // was not. A mask in place of a missing secret would be a failure too.
    const auto mask = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string>(vh::kMaskedSecret) : std::nullopt;
    };
    EXPECT_EQ(described.server.port, original.server.port);
    EXPECT_EQ(described.server.mode, original.server.mode);
    EXPECT_EQ(described.server.poll_interval, original.server.poll_interval);
    EXPECT_EQ(described.server.poll_interval_alert, original.server.poll_interval_alert);
    EXPECT_EQ(described.server.api_secret, mask(original.server.api_secret));
    EXPECT_EQ(described.server.upstream_connect_timeout_ms,
              original.server.upstream_connect_timeout_ms);
    EXPECT_EQ(described.server.upstream_read_timeout_ms, original.server.upstream_read_timeout_ms);
    EXPECT_EQ(described.server.state_dir, original.server.state_dir);
    EXPECT_EQ(described.server.site, original.server.site);
    // ASSERT rather than EXPECT, because the loop indexes both lists by the original's size. It
    // leaves only this function; the calling test goes on.
    ASSERT_EQ(described.nut_servers.size(), original.nut_servers.size());
    for (std::size_t i = 0; i < original.nut_servers.size(); ++i) {
        // a is the original and b what was read back, in the blocks below as well.
        const auto &a = original.nut_servers[i], &b = described.nut_servers[i];
        EXPECT_EQ(b.host, a.host);
        EXPECT_EQ(b.port, a.port);
        EXPECT_EQ(b.username, a.username);
        EXPECT_EQ(b.password, mask(a.password));
        // An empty list and an unset one differ here; the first test has a server of each sort.
        EXPECT_EQ(b.tags, a.tags);
        EXPECT_EQ(b.starttls, a.starttls);
        EXPECT_EQ(b.tls_ca_file, a.tls_ca_file);
        EXPECT_EQ(b.tls_fingerprint, a.tls_fingerprint);
        EXPECT_EQ(b.max_units, a.max_units);
        EXPECT_EQ(b.max_cache_bytes, a.max_cache_bytes);
    }
    // Presence must agree before the branch below dereferences the described side, which is tested
    // only through the original.
    ASSERT_EQ(described.server.tls.has_value(), original.server.tls.has_value());
    if (original.server.tls) {
        EXPECT_EQ(described.server.tls->cert_file, original.server.tls->cert_file);
        EXPECT_EQ(described.server.tls->key_file, original.server.tls->key_file);
        EXPECT_EQ(described.server.tls->plain_loopback_port,
                  original.server.tls->plain_loopback_port);
        EXPECT_EQ(described.server.tls->handshake_timeout_ms,
                  original.server.tls->handshake_timeout_ms);
    }
    ASSERT_EQ(described.emulator.has_value(), original.emulator.has_value());
    if (original.emulator) {
        const auto &a = *original.emulator, &b = *described.emulator;
        EXPECT_EQ(b.port, a.port);
        EXPECT_EQ(b.username, a.username);
        EXPECT_EQ(b.password, mask(a.password));
        ASSERT_EQ(b.tls.has_value(), a.tls.has_value());
        if (a.tls) {
            EXPECT_EQ(b.tls->cert_file, a.tls->cert_file);
            EXPECT_EQ(b.tls->key_file, a.tls->key_file);
            EXPECT_EQ(b.tls->require_for_login, a.tls->require_for_login);
            EXPECT_EQ(b.tls->handshake_timeout_ms, a.tls->handshake_timeout_ms);
        }
        ASSERT_EQ(b.virtual_ups.size(), a.virtual_ups.size());
        for (std::size_t i = 0; i < a.virtual_ups.size(); ++i) {
            EXPECT_EQ(b.virtual_ups[i].name, a.virtual_ups[i].name);
            EXPECT_EQ(b.virtual_ups[i].tag, a.virtual_ups[i].tag);
            EXPECT_EQ(b.virtual_ups[i].description, a.virtual_ups[i].description);
            EXPECT_EQ(b.virtual_ups[i].strict, a.virtual_ups[i].strict);
        }
        ASSERT_EQ(b.users.size(), a.users.size());
        for (std::size_t i = 0; i < a.users.size(); ++i) {
            EXPECT_EQ(b.users[i].name, a.users[i].name);
            // Compared with the mask directly, not through the lambda: for a user there is no
            // unset case to allow for.
            EXPECT_EQ(b.users[i].password, vh::kMaskedSecret);
            EXPECT_EQ(b.users[i].upsmon, a.users[i].upsmon);
            EXPECT_EQ(b.users[i].actions, a.users[i].actions);
            EXPECT_EQ(b.users[i].instcmds, a.users[i].instcmds);
        }
    }
    EXPECT_EQ(described.history.enabled, original.history.enabled);
    EXPECT_EQ(described.history.variables, original.history.variables);
    EXPECT_EQ(described.history.raw_hours, original.history.raw_hours);
    EXPECT_EQ(described.history.minute_days, original.history.minute_days);
    EXPECT_EQ(described.history.retention_days, original.history.retention_days);
    EXPECT_EQ(described.history.max_size_mb, original.history.max_size_mb);
    EXPECT_EQ(described.history.maintenance_interval, original.history.maintenance_interval);
    EXPECT_EQ(described.notify.debounce_s, original.notify.debounce_s);
    EXPECT_EQ(described.notify.retry_initial_ms, original.notify.retry_initial_ms);
    EXPECT_EQ(described.notify.retry_max_ms, original.notify.retry_max_ms);
    EXPECT_EQ(described.notify.max_attempts, original.notify.max_attempts);
    EXPECT_EQ(described.notify.queue_limit, original.notify.queue_limit);
    ASSERT_EQ(described.notify.targets.size(), original.notify.targets.size());
    for (std::size_t i = 0; i < original.notify.targets.size(); ++i) {
        const auto &a = original.notify.targets[i], &b = described.notify.targets[i];
        EXPECT_EQ(b.name, a.name);
        // Scheme and authority only: a webhook's path is often its token.
        const auto path = a.url.find('/', a.url.find("://") + 3);
        // A URL without a path is expected unchanged. Otherwise the mask stands for all that
        // follows the host's slash, so the number of path parts is hidden as well.
        EXPECT_EQ(b.url, path == std::string::npos
                             ? a.url
                             : a.url.substr(0, path) + "/" + vh::kMaskedSecret);
        EXPECT_EQ(b.kinds, a.kinds);
        EXPECT_EQ(b.units, a.units);
        EXPECT_EQ(b.tags, a.tags);
        EXPECT_EQ(b.secret, mask(a.secret));
        EXPECT_EQ(b.body_template, a.body_template);
        EXPECT_EQ(b.content_type, a.content_type);
        EXPECT_EQ(b.timeout_ms, a.timeout_ms);
        EXPECT_EQ(b.ca_file, a.ca_file);
    }
    // As with tls and emulator, the section must be present on both sides or on neither.
    ASSERT_EQ(described.logging.has_value(), original.logging.has_value());
    if (original.logging) {
        EXPECT_EQ(described.logging->enabled, original.logging->enabled);
        EXPECT_EQ(described.logging->dir, original.logging->dir);
        EXPECT_EQ(described.logging->file, original.logging->file);
    }
}

// Gives neighbouring fields different values, so that a key that is lost or written under
// another's name shows up: the two upstream timeouts are 1 and 2, and the notify numbers run from
// 7 to 10. Then it checks the text for secrets and the settings for equality.
TEST(DescribeSettings, EverySectionReadsBackWithSecretsMasked) {
    // Texts that need escaping in TOML, and non-ASCII text that must not be.
    const std::string awkward = "q\"b\\s\nn\tt\rr\x01\x1f\x7f end, Zürich ⚡";
    Settings s;
    s.server.port = 9200;
    s.server.mode = "active";
    // 365 * 24 * 3600 = 31536000 seconds.
    s.server.poll_interval = 365ull * 24 * 3600;  // the largest accepted
    s.server.poll_interval_alert = 1;
    s.server.api_secret = "api-secret-value";
    s.server.upstream_connect_timeout_ms = 1;
    s.server.upstream_read_timeout_ms = 2;
    s.server.state_dir = "/var/lib/" + awkward;
    // The same awkward text goes into fields of several sections, because each place that writes a
    // string has to escape its quote, backslash, line feed, tab, carriage return and other control
    // bytes.
    s.server.site = awkward;
    // Filled by position, as are the servers and users below: a field inserted in the middle of
    // the struct would shift these values, possibly without a compile error.
    s.history = {false, {"ups.load", awkward}, 2, 3, 4, 5};
    s.nut_servers.push_back({awkward, 3493, "monuser", "upstream-password-1",
                             std::vector<std::string>{"rack1", awkward}});
    // An IPv6 address as the host, whose colons must come back unchanged, with both credentials
    // unset and a tag list that is present but empty.
    s.nut_servers.push_back({"::1", 1, std::nullopt, std::nullopt, std::vector<std::string>{}});
    // 65535 is the highest port number there is. The tag list is unset here, where the server
    // above has an empty one.
    s.nut_servers.push_back({"10.0.0.9", 65535, "u", "", std::nullopt});
    s.nut_servers[1].starttls = "require";
    s.nut_servers[1].tls_ca_file = awkward;
    s.nut_servers[1].tls_fingerprint = std::string(64, 'a');
    s.nut_servers[2].starttls = "try";
    s.nut_servers[2].max_units = 1;
    // The limit itself must read back, not only values below it.
    s.nut_servers[2].max_cache_bytes = vh::kMaxCacheBytesLimit;
    s.server.tls = vh::HttpsConfig{"/etc/volthaven/cert.pem", awkward, 8081, 2500};
    vh::NutEmulatorConfig e;
    e.tls = vh::EmulatorTlsConfig{"e.pem", "e.key", true, 1};
    // Port 0 must come back as 0 and not be taken for a key that is not set.
    e.port = 0;
    e.username = "down";
    e.password = "emulator-password-2";
    e.virtual_ups.push_back({"rack1", "rack1", awkward, true});
    // No description and strict off, against the entry above, so both states of each field make
    // the round trip.
    e.virtual_ups.push_back({"lab", "seq1", std::nullopt, false});
    // The three users have a role each, and between them cover action and command lists that are
    // filled and empty.
    e.users.push_back(
        {awkward, "user-password-3", vh::UpsmonRole::primary, {"SET", "FSD"}, {"ALL", awkward}});
    e.users.push_back({"mon2", "user-password-4", vh::UpsmonRole::secondary, {}, {}});
    e.users.push_back({"viewer", "user-password-5", vh::UpsmonRole::none, {}, {}});
    // Copies e, so it has to come after the last change to e.
    s.emulator = e;
    s.logging = vh::LoggingConfig{true, "/var/log/volthaven", awkward};
    // Zero must be written like any other number, not left out as if unset.
    s.notify.debounce_s = 0;
    s.notify.retry_initial_ms = 7;
    s.notify.retry_max_ms = 8;
    s.notify.max_attempts = 9;
    s.notify.queue_limit = 10;
    vh::NotifyTargetConfig chat;
    chat.name = awkward;
    // The last part of this path is among the secrets searched for below.
    chat.url = "https://hooks.example.org/services/webhook-token-3";
    chat.kinds = std::vector<std::string>{"outage_start", awkward};
    chat.units = {"ups1"};
    chat.tags = {awkward};
    chat.secret = "notify-secret-4";
    // The raw string brings JSON quotes and braces into a TOML value; the {{message}} placeholder
    // must come back as it stands, not filled in.
    chat.body_template = R"({"text": "{{message}}"})" + awkward;
    chat.content_type = "text/plain";
    chat.timeout_ms = 11;
    chat.ca_file = awkward;
    s.notify.targets.push_back(chat);
    // Only name and URL are set, so the other fields are compared at their defaults. The URL has
    // no path and takes the unmasked branch of the comparison.
    vh::NotifyTargetConfig bare;
    bare.name = "bare";
    bare.url = "http://127.0.0.1:9";
    s.notify.targets.push_back(bare);

    const std::string text = vh::describe_settings(s);
    // Searches the whole text, because the field comparison cannot see a secret that appears in a
    // TOML comment: the parser drops those.
    for (const char* secret :
         {"api-secret-value", "upstream-password-1", "emulator-password-2", "user-password-3",
          "user-password-4", "user-password-5", "webhook-token-3", "notify-secret-4"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " shown in\n" << text;
    expect_same_masked(s, read_back(text));
}

// Default settings must survive the round trip as well. A section that is off must not come back
// as an empty table, which the has_value checks would report.
TEST(DescribeSettings, AbsentSectionsAndUnsetKeysReadBackAbsent) {
    Settings s;  // no servers, no emulator, no logging, no optional keys
    const std::string text = vh::describe_settings(s);
    expect_same_masked(s, read_back(text));
    // The comparison above does not cover these hints to the reader, so they are looked for in the
    // text itself.
    EXPECT_NE(text.find("# api_secret is not set"), std::string::npos) << text;
    EXPECT_NE(text.find("# site is not set"), std::string::npos) << text;
    EXPECT_NE(text.find("the NUT server emulator is off"), std::string::npos) << text;

    // An emulator table without entries or credentials stays present.
    s.emulator = vh::NutEmulatorConfig{};
    s.logging = vh::LoggingConfig{};
    // Both sections now exist with default contents only. If the output left them out for having
    // nothing to say, they would read back as absent and the has_value checks would fail.
    expect_same_masked(s, read_back(vh::describe_settings(s)));
}

}  // namespace
