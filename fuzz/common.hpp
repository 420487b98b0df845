#pragma once
// Helpers shared by the fuzz targets.
#include <spdlog/sinks/null_sink.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "logging/logging.hpp"

namespace vh::fuzz {

// Every log event is still formatted, so hostile text goes through the
// formatting code, but nothing is written anywhere.
inline void silence_logging(spdlog::level::level_enum level = spdlog::level::trace) {
    auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    for (spdlog::logger* l :
         {&log::app(), &log::state(), &log::nut_client(), &log::nut_server(), &log::handlers()}) {
        l->sinks() = {sink};
        l->set_level(level);
    }
}

// A violated property is a finding: report it and abort, so libFuzzer keeps
// the input as a crash.
inline void require(bool ok, const char* property) {
    if (ok) return;
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
}

}  // namespace vh::fuzz
