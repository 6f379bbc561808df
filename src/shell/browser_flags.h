// Extra browser flags as the user writes them in $CORVANE_CHROMIUM_FLAGS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Flags written as on a shell command line: separated by white space,
// quotes keeping spaces inside one flag.
std::vector<std::string> split_flags(std::string_view text);

}  // namespace corvane
