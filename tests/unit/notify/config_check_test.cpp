// What reading the configuration cannot check about targets: each mistake
// is refused with a message naming the setting.
#include <gtest/gtest.h>

#include "notify/notify.hpp"

namespace {

// Everything except the one target keeps its default, so messages refer to it as index 0.
vh::Settings with_target(vh::NotifyTargetConfig t) {
    vh::Settings s;
    s.notify.targets.push_back(std::move(t));
    return s;
}

// A target that passes the check as it stands. The cases start from it and change just what they
// are about, so a refusal can be traced to that change.
vh::NotifyTargetConfig target() {
    vh::NotifyTargetConfig t;
    t.name = "chat";
    t.url = "https://hooks.example.org/x";
    return t;
}

TEST(NotifyConfigCheck, RefusesWhatCannotWork) {
    struct Case {
        const char* what;
        vh::Settings settings;
        const char* want;  // in the message; nullptr: accepted
    };
    auto bad_url = target();
    bad_url.url = "hooks.example.org/x";
    auto bad_kind = target();
    // A known kind comes before the unknown one, and the message has to quote the unknown one.
    bad_kind.kinds = std::vector<std::string>{"outage_start", "power_cut"};
    auto no_kinds = target();
    // A list that is set but empty is refused, whereas target() leaves kinds unset and is
    // accepted.
    no_kinds.kinds = std::vector<std::string>{};
    auto bad_template = target();
    // The placeholder is misspelt on purpose; the good case below uses the accepted spelling,
    // {{message}}.
    bad_template.body_template = "{\"text\": \"{{mesage}}\"}";
    auto ca_on_http = target();
    ca_on_http.url = "http://127.0.0.1:9/";
    ca_on_http.ca_file = "/etc/ssl/ca.pem";
    auto header_split = target();
    // The line break would end the Content-Type header and start a second header from the rest of
    // the value.
    header_split.content_type = "text/plain\r\nX-Evil: 1";
    auto good = target();
    good.kinds = std::vector<std::string>{"low_battery", "unit_joined"};
    good.body_template = "{\"text\": \"{{message}}\"}";
    // Both entries are called "chat"; the message must blame the second one, index 1.
    auto twice = with_target(target());
    twice.notify.targets.push_back(target());
    auto no_history = with_target(target());
    no_history.history.enabled = false;

    const Case cases[] = {
        {"good", with_target(good), nullptr},
        {"no targets", vh::Settings{}, nullptr},
        {"url", with_target(bad_url), "`notify.targets[0].url`"},
        {"kind", with_target(bad_kind), "\"power_cut\" is not one of"},
        {"no kinds", with_target(no_kinds), "at least one kind"},
        {"template", with_target(bad_template), "{{mesage}}"},
        {"ca_file on http", with_target(ca_on_http), "`notify.targets[0].ca_file`"},
        {"content type", with_target(header_split), "`notify.targets[0].content_type`"},
        {"same name twice", twice, "`notify.targets[1].name`"},
        {"history off", no_history, "`history.enabled` must be true"},
    };
    // Matching on a part of the message ties each refusal to its own cause, so a case refused for
    // some other reason still fails.
    for (const auto& c : cases) {
        auto r = vh::notify::check_config(c.settings);
        if (!c.want) {
            EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message);
            continue;
        }
        ASSERT_FALSE(r) << c.what;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos)
            << c.what << ": " << r.error().message;
    }
}

// A target at one of the gateway's own listeners would be fed the
// gateway's own deliveries (its test button, pressed by each delivery).
TEST(NotifyConfigCheck, RefusesATargetThatIsTheGatewayItself) {
    vh::Settings base;
    base.server.port = 8080;
    vh::NutEmulatorConfig emulator;
    emulator.port = 3493;
    base.emulator = emulator;
    vh::HttpsConfig https;
    https.plain_loopback_port = 8081;
    // Copied after the emulator was added, so with_https has all the listeners of base plus the
    // plain loopback port 8081. That URL is tried against both settings: refused with the extra
    // listener, accepted without it.
    auto with_https = base;
    with_https.server.tls = https;
    struct Case {
        const char* url;
        const vh::Settings* settings;
        bool refused;
    } cases[] = {
        {"http://127.0.0.1:8080/api/notify/test?target=self", &base, true},
        {"http://127.1.2.3:8080/", &base, true},
        {"http://localhost:8080/", &base, true},  // a name: resolved
        {"http://0.0.0.0:8080/", &base, true},
        {"http://[::1]:8080/", &base, true},
        {"http://[::ffff:127.0.0.1]:8080/", &base, true},
        {"https://127.0.0.1:8080/", &base, true},  // the scheme does not matter
        {"http://127.0.0.1:3493/", &base, true},   // the emulator
        {"http://127.0.0.1:8081/", &with_https, true},
        {"http://127.0.0.1:8081/", &base, false},  // nothing of ours there
        {"http://127.0.0.1:9090/", &base, false},
        {"http://localhost:9090/", &base, false},
        // Not resolved here: deliveries check where they connect.
        {"http://no-such-host.invalid:8080/", &base, false},
    };
    for (const auto& c : cases) {
        // A copy for each row, because base and with_https are shared and the new target has to
        // stay at index 0.
        auto s = *c.settings;
        auto t = target();
        t.url = c.url;
        s.notify.targets.push_back(t);
        auto r = vh::notify::check_config(s);
        EXPECT_EQ(!r, c.refused) << c.url;
        // The message must name the URL setting, so a refusal over anything else in the settings
        // does not pass as the expected one.
        if (!r) {
            EXPECT_NE(r.error().message.find("`notify.targets[0].url`: "), std::string::npos)
                << r.error().message;
        }
    }
}

}  // namespace
