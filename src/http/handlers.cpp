#include "http/handlers.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "http/json_answers.hpp"
#include "http/metrics.hpp"
#include "http/pages.hpp"
#include "logging/logging.hpp"
#include "state/health.hpp"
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

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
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

std::string debug_list(const TagMap& tags) {
    std::string out = "[";
    bool first = true;
    for (const auto& entry : tags) {
        if (!first) out += ", ";
        first = false;
        out += debug_quote(entry.first);
    }
    out += ']';
    return out;
}

}  // namespace

Task<Response> list_devices(AppState& state) {
    std::string body;
    {
        auto devices = co_await state.devices.read();
        body = render_device_list(*devices, state.config.nut_servers.size());
    }
    co_return json_response(std::move(body));
}

Task<Response> get_ups(AppState& state, std::string name, RefreshParams params) {
    auto& log = log::handlers();
    log.debug("GET /api/ups/{}: refresh={}", loggable(name), debug_option(params.refresh));
    auto reading = co_await state.lookup_device(name, params.refresh.value_or(false));
    if (!reading) {
        const std::string& message = reading.error().message;
        log.warn("GET /api/ups/{}: Failed: {}", loggable(name), loggable(message));
        co_return text_response(contains(message, "not found") ? 404 : 500, message);
    }
    co_return json_response(render_reading(*reading));
}

Task<Response> health_check(AppState& state, HealthParams params) {
    auto& log = log::handlers();
    log.debug("GET /api/health: vs={}, tag={}, name={}, require={}", debug_option(params.vs),
              debug_option(params.tag), debug_option(params.name), debug_option(params.require));

    std::vector<std::string> names;
    if (params.vs) {
        names = split_names(*params.vs);
    } else if (params.tag) {
        auto tags = co_await state.tags.read();
        auto it = tags->find(*params.tag);
        if (it == tags->end()) {
            log.warn("Tag '{}' not found. Available tags: {}", loggable(*params.tag),
                     debug_list(*tags));
            tags.unlock();
            co_return text_response(404, "Tag '" + *params.tag + "' not found");
        }
        names = it->second;
    } else if (params.name) {
        auto devices = co_await state.devices.read();
        if (devices->count(*params.name)) {
            names.push_back(*params.name);
        } else {
            // Lock order: devices, then tags.
            auto tags = co_await state.tags.read();
            auto it = tags->find(*params.name);
            if (it == tags->end()) {
                log.warn("UPS '{}' not found in devices or tags.", loggable(*params.name));
                tags.unlock();
                devices.unlock();
                co_return text_response(404, "UPS '" + *params.name + "' not found");
            }
            log.debug("Lookup by name '{}' failed, but found matching tag. Using tag.",
                      *params.name);
            names = it->second;
        }
    } else {
        co_return text_response(400, "Must provide 'vs', 'tag', or 'name' parameter");
    }

    if (names.empty()) co_return text_response(400, "No UPS names resolved");

    const bool refresh = params.refresh.value_or(false);
    const bool require_all = params.require && *params.require == "all";
    auto report = co_await state.check_health(std::move(names), refresh, require_all);
    if (!report) co_return text_response(500, report.error().message);
    co_return json_response(render_health(*report));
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
    const auto& cfg = state.config;
    StatusPageInput in;
    in.version = state.version;
    in.mode = cfg.server.mode;
    in.http_port = cfg.server.port;
    if (cfg.emulator) in.emulator_port = cfg.emulator->port;
    in.uptime = std::chrono::duration_cast<std::chrono::seconds>(state.now() - state.start_time);

    // Device counts per server, under the device map's lock alone.
    std::vector<std::size_t> counts(cfg.nut_servers.size(), 0);
    {
        auto devices = co_await state.devices.read();
        for (const auto& entry : *devices)
            if (entry.second < counts.size()) ++counts[entry.second];
    }

    // Each client's mutex in turn, with no map lock held.
    in.servers.reserve(cfg.nut_servers.size());
    for (std::size_t i = 0; i < cfg.nut_servers.size(); ++i) {
        ServerRow row{cfg.nut_servers[i].host, cfg.nut_servers[i].port, std::nullopt, counts[i]};
        if (ClientSlot* slot = state.client(i)) {
            auto guard = co_await slot->mutex.lock();
            row.connected = slot->client.is_connected();
        }
        in.servers.push_back(row);
    }

    auto devices = co_await state.devices.read();
    auto cache = co_await state.cache.read();
    in.devices = &*devices;
    in.cache = &*cache;
    in.now = state.now();
    co_return html_response(render_status_page(in));
}

Task<Response> metrics(AppState& state) {
    bool refresh = state.config.server.mode == "passive";
    if (!refresh) {
        auto cache = co_await state.cache.read();
        refresh = cache->empty();
    }
    if (refresh) co_await state.refresh_cache();

    std::string body;
    {
        auto cache = co_await state.cache.read();
        auto devices = co_await state.devices.read();
        body = render_metrics(*cache, *devices, state.config.nut_servers);
    }
    Response r;
    r.content_type = kTextPlain;
    r.body = std::move(body);
    co_return r;
}

}  // namespace vh::http
