// A configuration document in one format (VH_FUZZ_FORMAT), taken through the
// loader's own steps: parse, drop nulls, merge over the defaults, read into
// Settings. The loader promises errors as values, so any exception that
// escapes is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_value.hpp"
#include "config/loader.hpp"

#ifndef VH_FUZZ_FORMAT
#error "VH_FUZZ_FORMAT names the FileFormat to fuzz"
#endif

namespace {
using namespace vh::config;
constexpr FileFormat kFormat = FileFormat::VH_FUZZ_FORMAT;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string origin = "fuzz.conf";
    auto parsed = parse_document(kFormat, text, origin);
    if (!parsed) return 0;
    ConfigValue value = std::move(parsed).value();
    drop_null_members(value);
    if (value.is_null()) value = ConfigValue::table();
    if (!value.is_table()) return 0;
    value.set_origin(origin);
    (void)value.describe();
    ConfigValue merged = defaults_layer();
    merge_into(merged, std::move(value));
    auto settings = read_settings(merged);
    (void)settings;
    return 0;
}
