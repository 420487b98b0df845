// The effective settings as TOML, for the configuration check.
#include "config/describe.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config/loader.hpp"
#include "util/text.hpp"

namespace vh {
namespace {

// A TOML basic string: quotes, backslashes and control characters escaped;
// everything else (valid UTF-8, as every source guarantees) as it is.
std::string toml_string(std::string_view text) {
    // Works byte by byte, and the bytes of a multi-byte UTF-8 character are copied through
    // unchanged.
    std::string out = "\"";
    for (const char ch : text) {
        // The range test below needs an unsigned value: where char is signed, bytes from 0x80 up
        // are negative and would pass as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (append_common_escape(out, c)) continue;
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04X", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

// TOML booleans are the words true and false, while std::to_string would give 1 or 0.
std::string flag(bool b) {
    return b ? "true" : "false";
}

// `key = "value"`, or a comment saying that the key is not set.
void optional_text(std::string& out, const char* key, const std::optional<std::string>& value,
                   bool secret = false) {
    // TOML has no null, so an absent value can only be told in a comment, which keeps the output
    // readable as TOML.
    if (!value) {
        out += "# ";
        out += key;
        out += " is not set\n";
        return;
    }
    out += key;
    out += " = ";
    // The mask replaces the whole value, so neither its content nor its length shows. A secret
    // that is set but empty is masked as well, which keeps it distinct from one that is not set.
    out += toml_string(secret ? std::string_view(kMaskedSecret) : std::string_view(*value));
    out += '\n';
}

// Anything beyond the opening bracket means that an item has been written and a comma is due; even
// an empty item adds its two quotes.
std::string toml_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ", ";
        out += toml_string(item);
    }
    return out + "]";
}

// Writes value as it stands, so the caller must pass finished TOML: text goes through toml_string
// first, while numbers, flags and lists are passed bare.
void line(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
}

}  // namespace

// The order of the output matters: in TOML a header holds until the next one, so a table's plain
// keys have to be written before the header of any table nested in it. A key added to [server]
// after the [server.tls] block would be read as part of that nested table.
std::string describe_settings(const Settings& s) {
    std::string out;
    // Top-level keys must come before the first table.
    if (s.nut_servers.empty()) out += "nut_servers = []\n\n";

    out += "[server]\n";
    line(out, "port", std::to_string(s.server.port));
    line(out, "mode", toml_string(s.server.mode));
    line(out, "poll_interval", std::to_string(s.server.poll_interval));
    line(out, "poll_interval_alert", std::to_string(s.server.poll_interval_alert));
    optional_text(out, "api_secret", s.server.api_secret, true);
    line(out, "upstream_connect_timeout_ms", std::to_string(s.server.upstream_connect_timeout_ms));
    line(out, "upstream_read_timeout_ms", std::to_string(s.server.upstream_read_timeout_ms));
    line(out, "state_dir", toml_string(s.server.state_dir));
    optional_text(out, "site", s.server.site);
    if (const auto& tls = s.server.tls) {
        out += "\n[server.tls]\n";
        line(out, "cert_file", toml_string(tls->cert_file));
        line(out, "key_file", toml_string(tls->key_file));
        if (tls->plain_loopback_port)
            line(out, "plain_loopback_port", std::to_string(*tls->plain_loopback_port));
        line(out, "handshake_timeout_ms", std::to_string(tls->handshake_timeout_ms));
    }

    // Each [[nut_servers]] header adds one element to the array. An empty list never gets here
    // with a header, which is why it is written as nut_servers = [] at the top; having both forms
    // would define the key twice.
    for (const auto& server : s.nut_servers) {
        out += "\n[[nut_servers]]\n";
        line(out, "host", toml_string(server.host));
        line(out, "port", std::to_string(server.port));
        optional_text(out, "username", server.username);
        optional_text(out, "password", server.password, true);
        // Unset and empty tags are kept apart: an empty list prints as tags = [], an unset one as
        // a comment.
        if (server.tags) {
            std::string tags = "[";
            for (const auto& tag : *server.tags) {
                if (tags.size() > 1) tags += ", ";
                tags += toml_string(tag);
            }
            tags += ']';
            line(out, "tags", tags);
        } else {
            out += "# tags is not set\n";
        }
        if (!server.names.empty()) {
            // The opening is two characters long, hence the test for more than 2 below. Unit names
            // are quoted as keys, so a dot in one does not split it into nested keys. Two units
            // give { "ups1" = "Rack A", "ups2" = "Rack B" }.
            std::string names = "{ ";
            for (const auto& [unit, name] : server.names) {
                if (names.size() > 2) names += ", ";
                names += toml_string(unit) + " = " + toml_string(name);
            }
            line(out, "names", names + " }");
        }
        line(out, "max_units", std::to_string(server.max_units));
        line(out, "max_cache_bytes", std::to_string(server.max_cache_bytes));
        // Shown only when set: without TLS the settings read as they always did.
        if (server.starttls != "off") line(out, "starttls", toml_string(server.starttls));
        if (server.tls_ca_file) line(out, "tls_ca_file", toml_string(*server.tls_ca_file));
        if (server.tls_fingerprint)
            line(out, "tls_fingerprint", toml_string(*server.tls_fingerprint));
    }

    if (s.emulator) {
        const auto& e = *s.emulator;
        out += "\n[emulator]\n";
        line(out, "port", std::to_string(e.port));
        optional_text(out, "username", e.username);
        optional_text(out, "password", e.password, true);
        // Comes after the plain [emulator] keys, because the nested header ends that table. The
        // users and virtual units below spell out their full path, so they may follow it.
        if (const auto& tls = e.tls) {
            out += "\n[emulator.tls]\n";
            line(out, "cert_file", toml_string(tls->cert_file));
            line(out, "key_file", toml_string(tls->key_file));
            line(out, "require_for_login", flag(tls->require_for_login));
            line(out, "handshake_timeout_ms", std::to_string(tls->handshake_timeout_ms));
        }
        for (const auto& u : e.users) {
            out += "\n[[emulator.users]]\n";
            line(out, "name", toml_string(u.name));
            optional_text(out, "password", u.password, true);
            // The none role is shown by leaving the key out. Any other role but primary prints as
            // secondary, so a further role would need a case of its own here.
            if (u.upsmon != UpsmonRole::none)
                line(out, "upsmon",
                     toml_string(u.upsmon == UpsmonRole::primary ? "primary" : "secondary"));
            line(out, "actions", toml_list(u.actions));
            line(out, "instcmds", toml_list(u.instcmds));
        }
        for (const auto& u : e.virtual_ups) {
            out += "\n[[emulator.virtual_ups]]\n";
            line(out, "name", toml_string(u.name));
            line(out, "tag", toml_string(u.tag));
            optional_text(out, "description", u.description);
            line(out, "strict", flag(u.strict));
        }
    } else {
        // Starts with a hash sign so that the note does not disturb the TOML around it.
        out += "\n# no [emulator] table: the NUT server emulator is off\n";
    }

    out += "\n[history]\n";
    line(out, "enabled", flag(s.history.enabled));
    {
        std::string vars = "[";
        for (const auto& v : s.history.variables) {
            if (vars.size() > 1) vars += ", ";
            vars += toml_string(v);
        }
        line(out, "variables", vars + "]");
    }
    line(out, "raw_hours", std::to_string(s.history.raw_hours));
    line(out, "minute_days", std::to_string(s.history.minute_days));
    line(out, "retention_days", std::to_string(s.history.retention_days));
    line(out, "max_size_mb", std::to_string(s.history.max_size_mb));
    line(out, "maintenance_interval", std::to_string(s.history.maintenance_interval));

    // The plain keys of this table have to stay ahead of the [[notify.targets]] blocks, or they
    // would land in the last target.
    out += "\n[notify]\n";
    line(out, "debounce_s", std::to_string(s.notify.debounce_s));
    line(out, "retry_initial_ms", std::to_string(s.notify.retry_initial_ms));
    line(out, "retry_max_ms", std::to_string(s.notify.retry_max_ms));
    line(out, "max_attempts", std::to_string(s.notify.max_attempts));
    line(out, "queue_limit", std::to_string(s.notify.queue_limit));
    const auto text_list = [](const std::vector<std::string>& items) {
        std::string list = "[";
        for (const auto& v : items) {
            if (list.size() > 1) list += ", ";
            list += toml_string(v);
        }
        return list + "]";
    };
    for (const auto& t : s.notify.targets) {
        out += "\n[[notify.targets]]\n";
        line(out, "name", toml_string(t.name));
        // A webhook's path often is its credential (chat services put the
        // token there): only the scheme and authority are shown.
        const auto authority_end =
            t.url.find('/', t.url.find("://") == std::string::npos ? 0 : t.url.find("://") + 3);
        // The search for the slash starts after the scheme separator, which has two slashes of its
        // own: with https the separator is at index 5 and the search begins at 8. The mask follows
        // the first slash found from there, so a reader still sees that a path is configured.
        line(out, "url",
             toml_string(authority_end == std::string::npos
                             ? t.url
                             : t.url.substr(0, authority_end) + "/" + std::string(kMaskedSecret)));
        // An optional list is printed whenever it is set, even when empty; units and tags are
        // plain lists and are left out when empty.
        if (t.kinds) line(out, "kinds", text_list(*t.kinds));
        if (!t.units.empty()) line(out, "units", text_list(t.units));
        if (!t.tags.empty()) line(out, "tags", text_list(t.tags));
        optional_text(out, "secret", t.secret, true);
        optional_text(out, "template", t.body_template);
        line(out, "content_type", toml_string(t.content_type));
        line(out, "timeout_ms", std::to_string(t.timeout_ms));
        optional_text(out, "ca_file", t.ca_file);
    }

    if (s.logging) {
        out += "\n[logging]\n";
        line(out, "enabled", flag(s.logging->enabled));
        line(out, "dir", toml_string(s.logging->dir));
        line(out, "file", toml_string(s.logging->file));
    } else {
        out += "\n# no [logging] table: console logging only\n";
    }
    return out;
}

// Looks the files up afresh instead of asking what was loaded, so the answer matches the load only
// while RUN_MODE and the files stay the same. A given path replaces both default files. With
// RUN_MODE set to production the bases are config and config.production, in that order.
std::vector<std::string> configuration_files(const std::optional<std::string>& config_path) {
    std::vector<std::string> bases;
    if (config_path) {
        bases.push_back(*config_path);
    } else {
        // The same two optional files, and the same RUN_MODE default, as the loader.
        bases.emplace_back("config");
        bases.push_back("config." + config::process_variable("RUN_MODE").value_or("development"));
    }
    std::vector<std::string> files;
    for (const auto& base : bases) {
        const auto found = config::find_config_file(base);
        // Any other lookup status adds nothing and is not reported here.
        if (found.status == config::FileLookup::Status::Found) files.push_back(found.path.string());
    }
    return files;
}

// Collects two sorts of file: TLS key files, judged by their mode alone, and configuration files,
// which must also contain one of the secrets in effect. The settings say which secrets to look
// for, so a file is not listed for a value that the environment has replaced.
std::vector<std::string> files_exposing_secrets(const std::optional<std::string>& config_path,
                                                const Settings& settings) {
    std::vector<std::string> secrets;
    const auto add = [&](const std::optional<std::string>& s) {
        // An empty secret has to be skipped: searching for empty text succeeds at position 0 in
        // every file, so each readable configuration file would be listed.
        if (s && !s->empty()) secrets.push_back(*s);
    };
    add(settings.server.api_secret);
    for (const auto& server : settings.nut_servers) add(server.password);
    if (settings.emulator) {
        add(settings.emulator->password);
        for (const auto& user : settings.emulator->users) add(user.password);
    }
    for (const auto& target : settings.notify.targets) add(target.secret);
    // Tests only the read bit for other users: mode 0644 counts, 0640 does not. A file that stat
    // cannot reach counts as not readable.
    const auto readable_by_others = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
    };
    std::vector<std::string> exposed;
    // A key file is a secret as a whole, so its content is not searched. Both key checks stand
    // before the early return below, which would otherwise hide them when no password or other
    // secret is set.
    if (settings.server.tls && readable_by_others(settings.server.tls->key_file))
        exposed.push_back(settings.server.tls->key_file);
    if (settings.emulator && settings.emulator->tls &&
        readable_by_others(settings.emulator->tls->key_file))
        exposed.push_back(settings.emulator->tls->key_file);
    if (secrets.empty()) return exposed;
    for (const auto& file : configuration_files(config_path)) {
        if (!readable_by_others(file)) continue;
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        // If the file cannot be opened, nothing is copied and content stays empty; no secret
        // matches, as the empty ones were left out above.
        text << in.rdbuf();
        const std::string content = text.str();
        for (const auto& secret : secrets) {
            // Compares raw bytes without parsing the file, so a match counts wherever it stands,
            // even in a comment.
            if (content.find(secret) != std::string::npos) {
                exposed.push_back(file);
                // One match is enough; going on would list the same file once for each secret it
                // holds.
                break;
            }
        }
    }
    return exposed;
}

// Everything ahead of the settings is written as comment lines, so the whole report can still be
// read as TOML. It does no checking itself: the settings passed in must already have been loaded,
// since the first line declares them OK.
std::string describe_configuration(const std::optional<std::string>& config_path,
                                   const Settings& settings) {
    std::string out = "# Configuration OK. Files read:";
    const auto files = configuration_files(config_path);
    // Finding no file is a normal outcome, not an error, and is said in words so that the line
    // does not end after the colon.
    if (files.empty()) out += " none (built-in defaults and environment only)";
    for (const auto& f : files) out += " " + f;
    out += '\n';
    // What start-up would log as warnings: values moved into their range.
    for (const auto& notice : settings.notices) out += "# Notice: " + notice + "\n";
    out += "# Effective settings, secrets masked:\n\n";
    // The masking is done in this call; the lines above add only file names and notices.
    out += describe_settings(settings);
    return out;
}

}  // namespace vh
