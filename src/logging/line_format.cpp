/*
 * Builds the formatter that gives each log line a UTC timestamp, a padded level, the logger's name
 * and the message. The level text comes from level_label() through a custom pattern flag.
 */
#include "logging/line_format.hpp"

#include <spdlog/pattern_formatter.h>

namespace vh::log {
namespace {

class LevelFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        auto label = level_label(msg.level);
        // Padding on the left lines up the short names: "info" gets one blank, "error" none, and
        // "critical", at eight letters, is written whole.
        for (auto n = label.size(); n < 5; ++n) dest.push_back(' ');
        dest.append(label.data(), label.data() + label.size());
    }
    std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
        // The flag holds no state, so a new instance is a full copy.
        return std::make_unique<LevelFlag>();
    }
};

}  // namespace

std::string_view level_label(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return "trace";
        case spdlog::level::debug:
            return "debug";
        case spdlog::level::info:
            return "info";
        case spdlog::level::warn:
            return "warn";
        case spdlog::level::err:
            return "error";
        case spdlog::level::critical:
            return "critical";
        default:
            return "off";
    }
}

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    // The "Z" in the pattern is literal text and is true only because the time type is UTC.
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    // %l is replaced by our own level names; %^..%$ marks what the console colours.
    f->add_flag<LevelFlag>('l').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v");
    return f;
}

}  // namespace vh::log
