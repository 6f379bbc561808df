// Directories only this user may enter: the app's data directory (the
// browser profile with the page's storage, the browser's log) and its
// runtime directory (the single-instance socket).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane {

// What to do with an existing directory of this user that others may
// read but not write (as an older version left the data directory).
enum class OpenToOthers { kRefuse, kNarrow };

// Creates `dir` (and missing parents) with mode 0700. An existing one must
// be a directory owned by this user (not a symbolic link) that nobody else
// can write to (they could have put something there); one that others can
// only read is refused or narrowed to 0700 as `readable` says.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir,
                                                  OpenToOthers readable);

}  // namespace corvane
