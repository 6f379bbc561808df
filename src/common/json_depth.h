// A depth check to run on JSON from outside the process before any parser
// sees it: parsers, and the code that walks or frees what they built,
// recurse once per level, so a message of a few hundred kilobytes of "["
// would otherwise exhaust the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane {

// No message of ours nests deeper than a handful of levels.
inline constexpr std::size_t kMaxJsonNesting = 64;

// Whether no array or object in `text` opens more than `limit` levels deep.
// Counts brackets outside strings in one pass without recursion; says
// nothing else about whether `text` is JSON.
bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace corvane
