// load_settings end to end: file lookup, layer precedence, merging and the
// environment. load_settings reads the working directory and the process
// environment, so every test runs in a fresh temporary directory with all
// VHN* variables and RUN_MODE cleared, and both are restored afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "config/loader.hpp"
#include "config/settings.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool is_managed_variable(const std::string& name) {
    std::string lower;
    for (char c : name)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return lower.rfind("vhn", 0) == 0 || name == "RUN_MODE";
}

std::vector<std::pair<std::string, std::string>> managed_variables() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        if (is_managed_variable(name)) out.emplace_back(name, entry.substr(eq + 1));
    }
    return out;
}

void clear_managed_variables() {
    for (const auto& [name, value] : managed_variables()) unsetenv(name.c_str());
}

const char* kServers = R"([[nut_servers]]
host = "10.0.0.1"
port = 3493
)";

class LoadSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_env_ = managed_variables();
        clear_managed_variables();
        old_cwd_ = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "vh-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::current_path(dir_);
    }

    void TearDown() override {
        fs::current_path(old_cwd_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        clear_managed_variables();
        for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
    }

    static void write(const std::string& name, const std::string& content) {
        std::ofstream out(name, std::ios::binary);
        out << content;
        ASSERT_TRUE(out.good()) << name;
    }
    static void set(const char* name, const char* value) { setenv(name, value, 1); }

    static vh::Settings load_ok(const std::optional<std::string>& path = std::nullopt) {
        auto r = vh::load_settings(path);
        EXPECT_TRUE(r) << r.error().message;
        return r ? std::move(r).value() : vh::Settings{};
    }
    static std::string load_error(const std::optional<std::string>& path = std::nullopt) {
        auto r = vh::load_settings(path);
        EXPECT_FALSE(r) << "loaded although an error was expected";
        return r ? std::string() : r.error().message;
    }

    fs::path dir_, old_cwd_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
};

#define EXPECT_CONTAINS(haystack, needle) \
    EXPECT_NE(std::string(haystack).find(needle), std::string::npos) << (haystack)

}  // namespace

TEST_F(LoadSettings, NothingConfiguredFailsOnNutServers) {
    EXPECT_CONTAINS(load_error(), "nut_servers");
    // The replacement from VHN_NUT_HOST happens only after reading succeeded.
    set("VHN_NUT_HOST", "10.0.0.5");
    EXPECT_CONTAINS(load_error(), "nut_servers");
}

TEST_F(LoadSettings, OnlyNutServersGivesTheDefaults) {
    write("config.toml", kServers);
    const auto before = std::chrono::system_clock::now();
    auto s = load_ok();
    // Stamped when read: /metrics reports it as the last (re)load.
    EXPECT_GE(s.loaded_at, before);
    EXPECT_LE(s.loaded_at, std::chrono::system_clock::now());
    EXPECT_FALSE(s.server.site);
    EXPECT_EQ(s.server.port, 8080);
    EXPECT_EQ(s.server.mode, "passive");
    EXPECT_EQ(s.server.poll_interval, 10u);
    EXPECT_EQ(s.server.poll_interval_alert, 2u);
    EXPECT_FALSE(s.server.api_secret);
    EXPECT_EQ(s.server.upstream_connect_timeout_ms, 5000u);
    EXPECT_EQ(s.server.upstream_read_timeout_ms, 10000u);
    EXPECT_EQ(s.server.state_dir, "state");
    ASSERT_EQ(s.nut_servers.size(), 1u);
    EXPECT_EQ(s.nut_servers[0].host, "10.0.0.1");
    EXPECT_EQ(s.nut_servers[0].port, 3493);
    EXPECT_FALSE(s.emulator);
    EXPECT_FALSE(s.logging);
}

// The same configuration in every format that can express it, each found
// under the base name "config".
TEST_F(LoadSettings, EveryFormatLoads) {
    const std::pair<const char*, std::string> files[] = {
        {"config.toml", R"(
[server]
port = 9001
mode = "active"
api_secret = "s3cret"
[[nut_servers]]
host = "nut1"
port = 3493
tags = ["rack1", "rack2"]
[emulator]
port = 3500
max_connections = 64
[[emulator.virtual_ups]]
name = "v1"
tag = "rack1"
strict = true
[logging]
enabled = false
dir = "/var/log/vh"
)"},
        {"config.json", R"({"server": {"port": 9001, "mode": "active", "api_secret": "s3cret"},
 "nut_servers": [{"host": "nut1", "port": 3493, "tags": ["rack1", "rack2"]}],
 "emulator": {"port": 3500, "max_connections": 64, "virtual_ups": [{"name": "v1", "tag": "rack1", "strict": true}]},
 "logging": {"enabled": false, "dir": "/var/log/vh"}})"},
        {"config.yaml", R"(
server:
  port: 9001
  mode: active
  api_secret: s3cret
nut_servers:
  - host: nut1
    port: 3493
    tags: [rack1, rack2]
emulator:
  port: 3500
  max_connections: 64
  virtual_ups:
    - {name: v1, tag: rack1, strict: true}
logging:
  enabled: no
  dir: /var/log/vh
)"},
        {"config.ron", R"(#![enable(implicit_some)]
Settings(
  server: (port: 9001, mode: "active", api_secret: Some("s3cret")),
  nut_servers: [(host: "nut1", port: 3493, tags: Some(["rack1", "rack2"]))],
  emulator: Some((port: 3500, max_connections: 64, virtual_ups: [(name: "v1", tag: "rack1", strict: true)])),
  logging: (enabled: false, dir: "/var/log/vh"), // trailing comma below
)
)"},
        {"config.json5", R"({
  // JSON5 as people write it
  server: {port: 9001, mode: 'active', api_secret: "s3cret"},
  nut_servers: [{host: 'nut1', port: 0xDA5, tags: ['rack1', 'rack2',]}],
  emulator: {port: 3500, max_connections: '64', virtual_ups: [{name: 'v1', tag: 'rack1', strict: 'TRUE'}]},
  logging: {enabled: false, dir: '/var/log/vh'},
})"},
    };
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
        write(name, content);
        auto s = load_ok();
        EXPECT_EQ(s.server.port, 9001);
        EXPECT_EQ(s.server.mode, "active");
        EXPECT_EQ(s.server.api_secret, "s3cret");
        ASSERT_EQ(s.nut_servers.size(), 1u);
        EXPECT_EQ(s.nut_servers[0].host, "nut1");
        EXPECT_EQ(s.nut_servers[0].port, 3493);
        EXPECT_EQ(s.nut_servers[0].tags, (std::vector<std::string>{"rack1", "rack2"}));
        ASSERT_TRUE(s.emulator);
        EXPECT_EQ(s.emulator->port, 3500);
        EXPECT_EQ(s.emulator->max_connections, 64u);
        ASSERT_EQ(s.emulator->virtual_ups.size(), 1u);
        EXPECT_EQ(s.emulator->virtual_ups[0].name, "v1");
        EXPECT_TRUE(s.emulator->virtual_ups[0].strict);
        ASSERT_TRUE(s.logging);
        EXPECT_FALSE(s.logging->enabled);
        EXPECT_EQ(s.logging->dir, "/var/log/vh");
        EXPECT_EQ(s.logging->file, "volthaven.log");
    }
}

// INI cannot hold a list of tables; it carries the scalar sections while the
// servers come from the second file.
TEST_F(LoadSettings, IniSuppliesSections) {
    write("config.ini",
          "[server]\nport = 9002\nmode = active\n[emulator]\nmax_connections = 32\n[logging]\n"
          "enabled = yes\n");
    write("config.development.json", R"({"nut_servers": []})");
    auto s = load_ok();
    EXPECT_EQ(s.server.port, 9002);
    EXPECT_EQ(s.server.mode, "active");
    ASSERT_TRUE(s.emulator);
    EXPECT_EQ(s.emulator->port, 3493);
    EXPECT_EQ(s.emulator->max_connections, 32u);
    ASSERT_TRUE(s.logging);
    EXPECT_TRUE(s.logging->enabled);
}

TEST_F(LoadSettings, ExtensionOrderDecides) {
    // Each pair: the earlier extension in the order must win over the later.
    const char* order[] = {"toml", "json", "yaml", "yml", "ini", "ron", "json5"};
    auto content = [](const std::string& ext, int port) {
        const std::string p = std::to_string(port);
        if (ext == "toml") return "[server]\nport = " + p + "\n" + kServers;
        if (ext == "json") return R"({"server": {"port": )" + p + R"(}, "nut_servers": []})";
        if (ext == "yaml" || ext == "yml") return "server: {port: " + p + "}\nnut_servers: []\n";
        if (ext == "ini") return "[server]\nport = " + p + "\n";
        if (ext == "ron") return "(server: (port: " + p + "), nut_servers: [])";
        return "{server: {port: " + p + "}, nut_servers: []}";
    };
    for (std::size_t i = 0; i + 1 < std::size(order); ++i) {
        SCOPED_TRACE(std::string(order[i]) + " before " + order[i + 1]);
        for (const auto& entry : fs::directory_iterator(".")) fs::remove(entry.path());
        write(std::string("config.") + order[i], content(order[i], 9100));
        write(std::string("config.") + order[i + 1], "this does not parse in any format {{{");
        // INI holds no server list: let the run-mode file give one.
        write("config.development.json", R"({"nut_servers": []})");
        EXPECT_EQ(load_ok().server.port, 9100);
    }
}

TEST_F(LoadSettings, ExactNameComesFirst) {
    // "config" without extension exists: unsupported, so the optional source
    // contributes nothing and config.toml is not looked at.
    write("config", "port = 1\n");
    write("config.toml", kServers);
    EXPECT_CONTAINS(load_error(), "nut_servers");

    // A directory is not a file and hides nothing.
    fs::remove("config");
    fs::create_directory("config");
    EXPECT_EQ(load_ok().nut_servers.size(), 1u);

    // Extensions are compared with exact letter case.
    fs::remove("config");
    fs::rename("config.toml", "config.TOML");
    EXPECT_CONTAINS(load_error(), "nut_servers");
}

TEST_F(LoadSettings, ExtensionIsAppendedNotReplaced) {
    write("config.toml", "[server]\nport = 9000\n");
    write("config.development.toml", std::string("[server]\nmode = \"dev\"\n") + kServers);
    auto s = load_ok();
    EXPECT_EQ(s.server.port, 9000);
    EXPECT_EQ(s.server.mode, "dev");

    // A -c name with an extension of its own still gets the others appended.
    write("base.json.toml", std::string("[server]\nport = 9300\n") + kServers);
    EXPECT_EQ(load_ok("base.json").server.port, 9300);
}

TEST_F(LoadSettings, CommandLineFileReplacesTheConfigFiles) {
    write("config.toml", "[server]\nport = 9000\n" + std::string(kServers));
    write("config.development.toml", "[server]\nport = 9001\n");
    write("other.yaml", "server:\n  mode: other\nnut_servers: []\n");
    auto s = load_ok("other.yaml");
    EXPECT_EQ(s.server.port, 8080);  // neither config file was read
    EXPECT_EQ(s.server.mode, "other");
    EXPECT_TRUE(s.nut_servers.empty());

    // An absolute path, and a base name resolved by extension.
    EXPECT_EQ(load_ok((dir_ / "other.yaml").string()).server.mode, "other");
    EXPECT_EQ(load_ok("other").server.mode, "other");

    std::string missing = load_error("missing.yaml");
    EXPECT_CONTAINS(missing, "missing.yaml");
    EXPECT_CONTAINS(missing, "not found");

    write("settings.conf", "nut_servers = []\n");
    std::string unsupported = load_error("settings.conf");
    EXPECT_CONTAINS(unsupported, "settings.conf");
    EXPECT_CONTAINS(unsupported, "unsupported");
    EXPECT_CONTAINS(load_error("settings.TOML"), "not found");
    write("settings.TOML", "");
    EXPECT_CONTAINS(load_error("settings.TOML"), "unsupported");
}

TEST_F(LoadSettings, FoundFileThatDoesNotParseIsAnError) {
    write("config.toml", kServers);
    write("config.development.json", "{\n  \"server\": {\"port\": 1,}\n}\n");
    std::string e = load_error();
    EXPECT_CONTAINS(e, "config.development.json");
    EXPECT_CONTAINS(e, "line 2");

    fs::remove("config.development.json");
    write("config.json5", "{broken");  // hidden behind config.toml: not read
    EXPECT_EQ(load_ok().nut_servers.size(), 1u);
    fs::remove("config.toml");
    EXPECT_CONTAINS(load_error(), "config.json5");

    write("config.json5", "[1, 2]");
    EXPECT_CONTAINS(load_error(), "top level of config.json5 must be a table");
}

TEST_F(LoadSettings, OversizedFileIsRefused) {
    write("config.yaml",
          "nut_servers: []\n# " + std::string(vh::config::kMaxConfigFileBytes, 'x') + "\n");
    EXPECT_CONTAINS(load_error(), "larger than");
}

TEST_F(LoadSettings, HexadecimalPortsAgreeAcrossFormats) {
    // The run-mode file gives the list, which INI cannot.
    write("config.development.json", R"({"nut_servers": []})");
    const std::pair<const char*, const char*> files[] = {
        {"config.toml", "[server]\nport = 0x1F90\n"},
        {"config.json5", "{server: {port: 0x1F90}}"},
        {"config.yaml", "server:\n  port: 0x1F90\n  api_secret: 0x1F\n"},
        {"config.ini", "[server]\nport = 0x1F90\n"},
    };
    for (const auto& [name, text] : files) {
        write(name, text);
        EXPECT_EQ(load_ok().server.port, 8080) << name;
        // A hexadecimal-looking text where text is expected stays as written.
        if (std::string(name) == "config.yaml") {
            EXPECT_EQ(load_ok().server.api_secret, "0x1F");
        }
        fs::remove(name);
    }
}

TEST_F(LoadSettings, LayersOverrideInOrder) {
    set("RUN_MODE", "production");
    write("config.toml", std::string("[server]\nport = 9000\nmode = \"file\"\n") + kServers);
    write("config.development.toml", "[server]\nport = 1\n");  // not this run mode
    EXPECT_EQ(load_ok().server.port, 9000);

    write("config.production.json", R"({"server": {"port": 9100}})");
    auto s = load_ok();
    EXPECT_EQ(s.server.port, 9100);
    EXPECT_EQ(s.server.mode, "file");  // tables merge key by key

    set("VHN__SERVER__PORT", "9200");
    set("VHN__SERVER__MODE", "env");
    s = load_ok();
    EXPECT_EQ(s.server.port, 9200);
    EXPECT_EQ(s.server.mode, "env");

    set("VHN_MODE", "individual");
    EXPECT_EQ(load_ok().server.mode, "individual");
}

TEST_F(LoadSettings, TablesMergeListsReplace) {
    write("config.toml", R"(
[server]
mode = "active"
[[nut_servers]]
host = "a"
port = 1
tags = ["x"]
[[nut_servers]]
host = "b"
port = 2
[emulator]
port = 4000
[emulator.extra]
kept = true
)");
    write("config.development.yaml", R"(
server:
  poll_interval: 30
nut_servers:
  - host: c
    port: 3
emulator:
  username: u
)");
    auto s = load_ok();
    EXPECT_EQ(s.server.port, 8080);
    EXPECT_EQ(s.server.mode, "active");
    EXPECT_EQ(s.server.poll_interval, 30u);
    ASSERT_EQ(s.nut_servers.size(), 1u);
    EXPECT_EQ(s.nut_servers[0].host, "c");
    EXPECT_FALSE(s.nut_servers[0].tags);
    ASSERT_TRUE(s.emulator);
    EXPECT_EQ(s.emulator->port, 4000);
    EXPECT_EQ(s.emulator->username, "u");
}

TEST_F(LoadSettings, EnvironmentSourceNames) {
    write("config.toml", kServers);
    struct Row {
        std::vector<std::pair<const char*, const char*>> vars;
        std::function<void(const vh::Settings&)> check;
    } rows[] = {
        {{{"VHN_SERVER__PORT", "1"}}, [](auto& s) { EXPECT_EQ(s.server.port, 8080); }},
        {{{"vhn__server__port", "9201"}}, [](auto& s) { EXPECT_EQ(s.server.port, 9201); }},
        {{{"Vhn__Server__Port", "9202"}}, [](auto& s) { EXPECT_EQ(s.server.port, 9202); }},
        {{{"VHN__SERVER__POLL_INTERVAL_ALERT", "7"}},
         [](auto& s) { EXPECT_EQ(s.server.poll_interval_alert, 7u); }},
        {{{"VHN__SERVER__API_SECRET", ""}},
         [](auto& s) { EXPECT_EQ(s.server.api_secret, std::optional<std::string>("")); }},
        {{{"VHN__LOGGING__ENABLED", "yes"}},
         [](auto& s) {
             ASSERT_TRUE(s.logging);
             EXPECT_TRUE(s.logging->enabled);
             EXPECT_EQ(s.logging->dir, "logs");
             EXPECT_EQ(s.logging->file, "volthaven.log");
         }},
        {{{"VHN__EMULATOR__PORT", "3600"}},
         [](auto& s) {
             ASSERT_TRUE(s.emulator);
             EXPECT_EQ(s.emulator->port, 3600);
             EXPECT_EQ(s.emulator->max_connections, 1024u);
         }},
        {{{"VHN__EMULATOR__MAX_CONNECTIONS", "16"}},
         [](auto& s) {
             ASSERT_TRUE(s.emulator);
             EXPECT_EQ(s.emulator->max_connections, 16u);
         }},
        {{{"VHN__SERVER__UNKNOWN", "x"}, {"VHN__NEW__DEEP__KEY", "y"}, {"VHN__", "z"}},
         [](auto& s) { EXPECT_EQ(s.server.port, 8080); }},
    };
    for (const auto& r : rows) {
        clear_managed_variables();
        for (auto [name, value] : r.vars) set(name, value);
        SCOPED_TRACE(r.vars.front().first);
        auto s = vh::load_settings(std::nullopt);
        ASSERT_TRUE(s) << s.error().message;
        r.check(*s);
    }
}

TEST_F(LoadSettings, EnvironmentErrorsNameTheVariable) {
    write("config.toml", kServers);
    set("VHN__SERVER__PORT", "abc");
    std::string e = load_error();
    EXPECT_CONTAINS(e, "`server.port`");
    EXPECT_CONTAINS(e, "VHN__SERVER__PORT");

    clear_managed_variables();
    set("VHN__NUT_SERVERS", "10.0.0.1");  // a single value where a list is expected
    EXPECT_CONTAINS(load_error(), "expected a list");

    clear_managed_variables();
    set("VHN__LOGGING__DIR", "/tmp");
    e = load_error();
    EXPECT_CONTAINS(e, "missing field `enabled`");
    EXPECT_CONTAINS(e, "VHN__LOGGING__DIR");
}

TEST_F(LoadSettings, IndividualVariablesApplyLast) {
    write("config.toml", R"(
[server]
api_secret = "from-file"
[[nut_servers]]
host = "a"
port = 1
username = "fu"
tags = ["t"]
[[nut_servers]]
host = "b"
port = 2
[[nut_servers]]
host = "c"
port = 3
)");
    set("VHN_NUT_HOST", "192.0.2.7");
    set("VHN_NUT_PORT", "letters");
    set("VHN_MODE", "ACTIVE");
    set("VHN_API_SECRET", "");
    auto s = load_ok();
    ASSERT_EQ(s.nut_servers.size(), 1u);
    EXPECT_EQ(s.nut_servers[0].host, "192.0.2.7");
    EXPECT_EQ(s.nut_servers[0].port, 3493);
    EXPECT_FALSE(s.nut_servers[0].username);
    EXPECT_FALSE(s.nut_servers[0].password);
    EXPECT_FALSE(s.nut_servers[0].tags);
    EXPECT_EQ(s.server.mode, "ACTIVE");
    EXPECT_EQ(s.server.api_secret, std::optional<std::string>(""));

    set("VHN_NUT_PORT", "70000");
    set("VHN_NUT_USER", "u");
    set("VHN_NUT_PASS", "p");
    s = load_ok();
    EXPECT_EQ(s.nut_servers[0].port, 3493);
    EXPECT_EQ(s.nut_servers[0].username, "u");
    EXPECT_EQ(s.nut_servers[0].password, "p");
}

TEST_F(LoadSettings, SpecialSections) {
    write("config.toml", std::string(kServers) + "[emulator]\n");
    auto s = load_ok();
    ASSERT_TRUE(s.emulator);
    EXPECT_EQ(s.emulator->port, 3493);
    EXPECT_TRUE(s.emulator->virtual_ups.empty());
    EXPECT_FALSE(s.emulator->username);
    EXPECT_FALSE(s.emulator->password);

    write("config.toml", std::string(kServers) + "[logging]\ndir = \"x\"\n");
    std::string e = load_error();
    EXPECT_CONTAINS(e, "enabled");
    EXPECT_CONTAINS(e, "config.toml");

    write("config.toml", std::string(kServers) + R"(
[server]
port = 0
poll_interval = 0
[[emulator.virtual_ups]]
name = "v"
tag = "t"
[unknown]
x = 1
)");
    s = load_ok();
    EXPECT_EQ(s.server.port, 0);
    EXPECT_EQ(s.server.poll_interval, 1u);  // the floor of its range
    EXPECT_EQ(s.notices.size(), 1u);
    ASSERT_TRUE(s.emulator);
    ASSERT_EQ(s.emulator->virtual_ups.size(), 1u);
    EXPECT_FALSE(s.emulator->virtual_ups[0].strict);
}

TEST_F(LoadSettings, RunModeDefaultsToDevelopment) {
    write("config.development.yml", "nut_servers: []\nserver: {mode: dev}\n");
    EXPECT_EQ(load_ok().server.mode, "dev");
    set("RUN_MODE", "staging");
    EXPECT_CONTAINS(load_error(), "nut_servers");  // config.staging.* is absent
    write("config.staging.ini", "[server]\nmode = staging\n");
    write("config.json", R"({"nut_servers": []})");
    EXPECT_EQ(load_ok().server.mode, "staging");
}
