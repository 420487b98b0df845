#pragma once
// The program version, from the project version in CMakeLists.txt.
#include <string_view>

namespace vh {

inline constexpr std::string_view kVersion = VOLTHAVEN_VERSION;

}  // namespace vh
