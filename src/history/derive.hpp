#pragma once
// Events from what changed: pure functions of the previous and the new
// value, so that every rule is a row of a table test.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/event.hpp"
#include "model/ups.hpp"

namespace vh::history {

// The blank-separated words of a NUT status text, in order, each once.
std::vector<std::string> status_words(std::string_view status);

// battery.charge, battery.runtime and ups.load when they are numbers.
Readings readings_of(const UpsVariables& variables);

// An outage the gateway has seen begin and not yet end.
struct OpenOutage {
    TimeMs start = 0;
    std::int64_t start_id = 0;  // the outage_start event, 0 when unknown
    bool operator==(const OpenOutage&) const = default;
};

struct StatusOutcome {
    std::vector<Event> events;         // ids not yet assigned
    std::optional<OpenOutage> outage;  // the source's open outage afterwards
};

// The events of one source's status going from `before` (nullopt: never
// seen) to `after`. A text with no words (status not reported) changes
// nothing. Word order and repetition do not count as a change. For units
// (`with_outages`), gaining OB opens an outage (also when first seen on
// battery) and losing it closes the open one with its duration; an
// outage_start's id is filled in by whoever assigns ids.
StatusOutcome derive_status(SourceType type, const std::string& source,
                            const std::optional<std::string>& before, const std::string& after,
                            const Readings& readings, TimeMs time,
                            const std::optional<OpenOutage>& outage, bool with_outages);

// A virtual UPS's verdict change; nothing when it did not change or was
// never known before.
std::optional<Event> derive_verdict(const std::string& virtual_ups,
                                    const std::optional<std::string>& before,
                                    const std::string& after, const Readings& readings,
                                    TimeMs time);

// The event that closes an outage without a status (the unit left, the
// gateway stops): nothing when no outage is open.
std::optional<Event> close_outage(const std::string& unit, const std::optional<OpenOutage>& outage,
                                  TimeMs time, std::string detail);

}  // namespace vh::history
