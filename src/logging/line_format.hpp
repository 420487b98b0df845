#pragma once
// The one line layout used on the console and in the file:
//   2026-12-14T08:15:02.123456Z  info volthaven::handlers: message
// UTC timestamp with microseconds, the level padded to five columns (the
// console colours it), the target, the message.
#include <spdlog/formatter.h>

#include <memory>
#include <string_view>

namespace vh::log {

// Level names as this service spells them (spdlog's own say "warning").
std::string_view level_label(spdlog::level::level_enum level);

std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace vh::log
