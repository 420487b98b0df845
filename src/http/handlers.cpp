#include "http/handlers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "http/json_answers.hpp"
#include "http/metrics.hpp"
#include "http/pages.hpp"
#include "logging/logging.hpp"
#include "state/health.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace vh::http {
namespace {

Response json_response(std::string body) {
    Response r;
    r.content_type = kJson;
    r.body = std::move(body);
    return r;
}

Response html_response(std::string body) {
    Response r;
    r.content_type = kTextHtml;
    r.body = std::move(body);
    return r;
}

// None / Some("text") as a debug rendering of an optional text.
std::string debug_option(const std::optional<std::string>& v) {
    return v ? "Some(" + debug_quote(*v) + ")" : std::string("None");
}

const char* debug_option(const std::optional<bool>& v) {
    return !v ? "None" : *v ? "Some(true)" : "Some(false)";
}

std::vector<std::string> split_names(std::string_view vs) {
    std::vector<std::string> names;
    while (true) {
        const auto comma = vs.find(',');
        std::string_view piece = trim_unicode(vs.substr(0, comma));
        if (!piece.empty()) names.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        vs.remove_prefix(comma + 1);
    }
    return names;
}

// What a health request means, as the memo's key: which parameter names the
// set (the first of vs, tag, name given), whether every device must be
// online, and the set. Split names hold no comma, so joined by commas they
// stay apart. Empty when no parameter names a set.
std::string health_key(const HealthParams& params, const std::vector<std::string>& vs_names,
                       Require require) {
    std::string key;
    const char all = require == Require::all ? 'a' : '1';
    if (params.vs) {
        key = {'v', all};
        for (const auto& name : vs_names) {
            key += name;
            key += ',';
        }
    } else if (params.tag) {
        key = {'t', all};
        key += *params.tag;
    } else if (params.name) {
        key = {'n', all};
        key += *params.name;
    }
    return key;
}

Response shared_response(std::string_view content_type, std::shared_ptr<const std::string> body) {
    Response r;
    r.content_type = content_type;
    r.shared_body = std::move(body);
    return r;
}

std::string debug_list(const std::vector<std::string>& tags) {
    std::string out = "[";
    bool first = true;
    for (const auto& tag : tags) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(tag);
    }
    out += ']';
    return out;
}

}  // namespace

Task<Response> list_devices(AppState& state) {
    const auto devices = co_await state.device_names();
    co_return json_response(render_device_list(devices, state.config().nut_servers.size()));
}

Task<Response> get_ups(AppState& state, std::string name, RefreshParams params) {
    auto& log = log::handlers();
    log.debug("GET /api/ups/{}: refresh={}", loggable(name), debug_option(params.refresh));
    auto reading = co_await state.lookup_device(
        name, params.refresh.value_or(false) ? Freshness::live : Freshness::cached_ok);
    if (!reading) {
        const std::string& message = reading.error().message;
        log.warn("GET /api/ups/{}: Failed: {}", loggable(name), loggable(message));
        co_return text_response(is_unknown_device(reading.error()) ? 404 : 500, message);
    }
    co_return json_response(render_reading(*reading));
}

Task<Response> health_check(AppState& state, HealthParams params, RenderedPages* rendered) {
    auto& log = log::handlers();
    log.debug("GET /api/health: vs={}, tag={}, name={}, require={}", debug_option(params.vs),
              debug_option(params.tag), debug_option(params.name), debug_option(params.require));

    const auto freshness = params.refresh.value_or(false) ? Freshness::live : Freshness::cached_ok;
    const auto require = params.require && *params.require == "all" ? Require::all : Require::any;
    std::vector<std::string> names;
    if (params.vs) names = split_names(*params.vs);
    std::string key = health_key(params, names, require);
    // A live check is never kept, nor served from what another request kept;
    // nor is any answer while an FSD latch is set, which the store's changes
    // do not track.
    KeptAnswers* kept = rendered && renders_once(state) && freshness == Freshness::cached_ok &&
                                !key.empty() && !state.forced_shutdowns().any()
                            ? &rendered->health
                            : nullptr;

    // An answer other than the report: served once, never kept.
    std::optional<Response> refused;
    auto render = [&]() -> Task<Rendered> {
        Rendered out;
        out.keep = false;
        // `vs` names the set itself (split above); otherwise a tag or a name does.
        if (!params.vs) {
            if (params.tag) {
                auto members = co_await state.tag_members(*params.tag);
                if (!members) {
                    const auto tags = co_await state.tag_names();
                    log.warn("Tag '{}' not found. Available tags: {}", loggable(*params.tag),
                             debug_list(tags));
                    refused = text_response(404, "Tag '" + *params.tag + "' not found");
                    co_return out;
                }
                names = std::move(*members);
            } else if (params.name) {
                auto match = co_await state.resolve_name(*params.name);
                if (match.kind == NameMatch::Kind::none) {
                    log.warn("UPS '{}' not found in devices or tags.", loggable(*params.name));
                    refused = text_response(404, "UPS '" + *params.name + "' not found");
                    co_return out;
                }
                if (match.kind == NameMatch::Kind::tag) {
                    log.debug("Lookup by name '{}' failed, but found matching tag. Using tag.",
                              *params.name);
                    out.trace.name_as_tag = *params.name;
                }
                names = std::move(match.devices);
            } else {
                refused = text_response(400, "Must provide 'vs', 'tag', or 'name' parameter");
                co_return out;
            }
        }
        if (names.empty()) {
            refused = text_response(400, "No UPS names resolved");
            co_return out;
        }
        out.trace.devices = names;
        auto latch = co_await state.fsd_latch_for(names);
        auto report = co_await state.check_health(std::move(names), freshness, require);
        if (!report) {
            // A name in `vs` that is no unit is the request's mistake; a
            // server that cannot be read is not.
            refused = text_response(is_unknown_device(report.error()) ? 404 : 500,
                                    report.error().message);
            co_return out;
        }
        if (latch) apply_fsd_latch(*report, *latch);
        out.text = render_health(*report);
        out.keep = !latch;
        co_return out;
    };
    auto body = co_await serve(kept, state, std::move(key), std::move(render));
    if (refused) co_return std::move(*refused);
    co_return shared_response(kJson, std::move(body));
}

Response ping() {
    Response r;
    r.content_type = kTextPlain;
    r.body = "pong";
    return r;
}

Response root_page() {
    return html_response(std::string(landing_page()));
}

Task<Response> status_page(AppState& state) {
    const auto& cfg = state.config();
    StatusPageInput in;
    in.version = state.version();
    in.mode = cfg.server.mode;
    in.http_port = cfg.server.port;
    if (cfg.emulator) in.emulator_port = cfg.emulator->port;
    in.uptime = std::chrono::duration_cast<std::chrono::seconds>(state.now() - state.start_time());

    const auto servers = co_await state.server_statuses();
    in.servers.reserve(servers.size());
    for (const auto& s : servers) in.servers.push_back({s.host, s.port, s.connected, s.devices});
    in.units = co_await state.cached_units();
    in.now = state.now();
    in.ttl = state.cache_ttl();
    in.forced_shutdowns = state.forced_shutdowns().latches();
    co_return html_response(render_status_page(in));
}

namespace {

// volthaven_server_up{server="host:port"}: 1 when the server answered its
// latest refresh in time, 0 otherwise.
void append_server_up(std::string& out, const std::vector<ServerStatus>& servers,
                      const std::optional<std::string>& site) {
    out += "# HELP volthaven_server_up Whether the server answered the latest refresh in time\n";
    out += "# TYPE volthaven_server_up gauge\n";
    for (const auto& s : servers) {
        out += "volthaven_server_up{server=\"";
        append_label_value(out, server_label(s.host, s.port));
        if (site) {
            out += "\",site=\"";
            append_label_value(out, *site);
        }
        out += s.up ? "\"} 1\n" : "\"} 0\n";
    }
}

}  // namespace

Clock::duration scrape_budget(std::optional<std::string_view> scrape_timeout_seconds) {
    using namespace std::chrono;
    constexpr auto fallback = seconds(8);
    if (!scrape_timeout_seconds) return fallback;
    auto given = parse_decimal(*scrape_timeout_seconds, false);
    if (!given || !(*given > 0)) return fallback;
    const double wait = std::clamp(*given - 1.0, 0.5, 60.0);
    return duration_cast<Clock::duration>(duration<double>(wait));
}

Task<Response> metrics(AppState& state, RenderedPages* rendered, Clock::duration budget) {
    KeptAnswers* kept = rendered && renders_once(state) ? &rendered->metrics : nullptr;
    auto render = [&]() -> Task<Rendered> {
        bool refresh = state.config().server.poll_mode() == Mode::passive;
        if (refresh) {
            // Servers that do not answer within the budget are left to
            // finish on their own; the page shows them down.
            co_await state.refresh_cache(budget);
        } else if (co_await state.cache_empty()) {
            refresh = true;
            co_await state.fill_empty_cache();
        }
        // Series of units whose values are older than the time to live are
        // left out, so that the scraper marks them stale instead of current.
        const auto units = co_await state.current_units();
        // A page that needed a refresh is not kept: the next scrape tries again.
        const Settings& cfg = state.config();
        std::string page = render_metrics(units, cfg.nut_servers, cfg.server.site);
        if (cfg.server.poll_mode() == Mode::passive)
            append_server_up(page, co_await state.server_statuses(), cfg.server.site);
        page += render_gateway_metrics(state.version(), cfg.loaded_at, cfg.server.site);
        co_return Rendered{std::move(page), {}, !refresh};
    };
    // The render starts after the memo's stamp is taken: a page rendered from
    // a cache that was emptied meanwhile is not kept.
    auto page = co_await serve(kept, state, std::string(), std::move(render));
    co_return shared_response(kTextPlain, std::move(page));
}

}  // namespace vh::http
