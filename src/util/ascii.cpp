/*
 * Folds a string by running ascii_lower over a copy; bytes outside A-Z stay as they are.
 */
#include "util/ascii.hpp"

namespace vh {

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace vh
