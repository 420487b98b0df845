/*
 * Turns a change of status or verdict into history events, without keeping state of its own.
 * derive_status splits the old and the new text with status_words and compares them as sets of
 * words; from that it decides on a status change and on the start or end of an outage. The caller
 * passes in the last known status and the open outage, and has to keep the outage that comes back
 * for the next call. close_outage builds the end event both for derive_status, which adds the
 * status and the readings, and for callers that have no status to give.
 */
#include "history/derive.hpp"

#include <algorithm>
#include <cmath>

#include "util/numbers.hpp"

namespace vh::history {
namespace {

bool has(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Missing, unparsable and non-finite values all come back as absent, so an event's readings hold
// real numbers or nothing.
std::optional<double> number(const UpsVariables& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    auto d = parse_decimal(it->second, false);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return *d;
}

}  // namespace

std::vector<std::string> status_words(std::string_view status) {
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < status.size()) {
        const auto start = status.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        // The last word has no blank after it: find_first_of gives npos, which min() turns into
        // the text's size, and setting pos to that ends the loop.
        const auto end = std::min(status.find_first_of(" \t", start), status.size());
        std::string word(status.substr(start, end - start));
        if (!has(words, word)) words.push_back(std::move(word));
        pos = end;
    }
    return words;
}

Readings readings_of(const UpsVariables& variables) {
    return {number(variables, "battery.charge"), number(variables, "battery.runtime"),
            number(variables, "ups.load")};
}

std::optional<Event> close_outage(const std::string& unit, const std::optional<OpenOutage>& outage,
                                  TimeMs time, std::string detail) {
    if (!outage) return std::nullopt;
    Event e;
    e.time = time;
    e.source_type = SourceType::unit;
    e.source = unit;
    e.kind = EventKind::outage_end;
    // A clock set back during the outage would give a negative length: a start at 5000 closed at
    // 4000 counts as 0 ms.
    e.duration_ms = std::max<TimeMs>(0, time - outage->start);
    if (outage->start_id) e.outage_start_id = outage->start_id;
    e.detail = std::move(detail);
    return e;
}

StatusOutcome derive_status(SourceType type, const std::string& source,
                            const std::optional<std::string>& before, const std::string& after,
                            const Readings& readings, TimeMs time,
                            const std::optional<OpenOutage>& outage, bool with_outages) {
    StatusOutcome out;
    out.outage = outage;
    const auto now_words = status_words(after);
    // Returning here keeps an open outage open: a missing status is not taken for the unit being
    // back on line power.
    if (now_words.empty()) return out;
    const auto was_words = before ? status_words(*before) : std::vector<std::string>{};
    // Most readings change nothing: events are built only when one is due
    // (this runs for every unit at every poll).
    std::vector<std::string> gained;
    std::vector<std::string> lost;
    // On a first sighting there is nothing to compare with, so no words count as gained. Otherwise
    // "OL CHRG" to "OB DISCHRG" gains OB and DISCHRG and loses OL and CHRG.
    if (!was_words.empty()) {
        for (const auto& w : now_words)
            if (!has(was_words, w)) gained.push_back(w);
        for (const auto& w : was_words)
            if (!has(now_words, w)) lost.push_back(w);
    }
    const bool on_battery = with_outages && has(now_words, "OB");
    const bool starts = on_battery && !outage;
    const bool ends = with_outages && !on_battery && outage;
    if (gained.empty() && lost.empty() && !starts && !ends) return out;

    Event base;
    base.time = time;
    base.source_type = type;
    base.source = source;
    base.before = before.value_or("");
    base.after = after;
    base.readings = readings;

    if (!gained.empty() || !lost.empty()) {
        Event change = base;
        change.kind = EventKind::status_change;
        change.gained = std::move(gained);
        change.lost = std::move(lost);
        out.events.push_back(std::move(change));
    }
    if (starts) {
        Event start = base;
        start.kind = EventKind::outage_start;
        if (!before || was_words.empty()) start.detail = "on battery when first seen";
        out.events.push_back(std::move(start));
        // The id stays 0 because the start is not stored yet; close_outage then leaves
        // outage_start_id unset.
        out.outage = OpenOutage{time, 0};
    } else if (ends) {
        auto end = close_outage(source, outage, time, {});
        // `ends` requires an open outage, so close_outage has returned an event here.
        end->before = base.before;
        end->after = after;
        end->readings = readings;
        out.events.push_back(std::move(*end));
        out.outage.reset();
    }
    return out;
}

std::optional<Event> derive_verdict(const std::string& virtual_ups,
                                    const std::optional<std::string>& before,
                                    const std::string& after, const Readings& readings,
                                    TimeMs time) {
    if (!before || *before == after) return std::nullopt;
    Event e;
    e.time = time;
    e.source_type = SourceType::virtual_ups;
    e.source = virtual_ups;
    e.kind = EventKind::verdict_change;
    e.before = *before;
    e.after = after;
    e.readings = readings;
    return e;
}

}  // namespace vh::history
